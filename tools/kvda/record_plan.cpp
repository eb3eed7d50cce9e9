// Building the recording's description from the reader's layout and the rack description.
#include "record_plan.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "calibration.h"
#include "errors.h"

namespace kvda::tool {

// Turns the reader's error into a Failure, the type that reconnect() catches to try again, so a
// layout that cannot be read during a reconnect costs one attempt instead of ending the recording.
reader::Layout recording_layout(const reader::RackInfo &rack, uint32_t ring_samples) {
  try {
    return reader::library_layout(rack.rack_version, ring_samples);
  } catch (const reader::Error &e) {
    throw Failure(e.what());
  }
}

void require_calibration(const reader::Layout &layout) {
  for (const reader::SlotLayout &s : layout.slots) {
    bool all_zero = true;
    const ChannelSetting *bad = nullptr;
    int bad_channel = 0;
    // Goes through all channels even after finding a bad one, because `all_zero` may only stay
    // true if every pair in the slot is zero. `bad` keeps the first unusable channel for the
    // message.
    for (size_t c = 0; c < s.channel.size(); ++c) {
      const ChannelSetting &ch = s.channel[c];
      all_zero = all_zero && ch.scale == 0 && ch.offset == 0;
      if (bad == nullptr && !reader::usable_calibration(ch.scale, ch.offset)) {
        bad = &ch;
        bad_channel = static_cast<int>(c);
      }
    }
    // Also passes over a slot without channels, where `bad` was never set.
    if (bad == nullptr) continue;
    throw Failure("slot " + std::to_string(s.slot) + " (" + s.model + " " + s.serial +
                  ") has no usable calibration: " +
                  pair_text(bad_channel, bad->range, bad->scale, bad->offset) +
                  (all_zero ? " (its EEPROM image could not be read)" : "") +
                  ", so its values would be wrong; --raw records its converter codes instead");
  }
}

RecordingInfo recording_info(const reader::RackInfo &rack, const reader::Layout &layout,
                             bool raw_codes) {
  RecordingInfo info;
  info.address = rack.address;
  info.identification = rack.identification;
  info.rack_version = rack.rack_version;
  info.library_version = rack.library_version;
  info.divisor = layout.divisor;
  info.frame_rate = layout.frame_rate;
  info.raw_codes = raw_codes;
  info.ring_samples = layout.ring_samples;
  info.slots = layout.slots;
  return info;
}

uint64_t frames_for_seconds(double seconds, double frame_rate) {
  // Rounds to the nearest frame. At 1000 frames/s, 2.5 s gives 2500 frames, while 0.0001 s rounds
  // to 0 and is raised to 1 below.
  const double frames = std::llround(seconds * frame_rate);
  return frames < 1 ? 1 : static_cast<uint64_t>(frames);
}

std::string utc_now() {
  using namespace std::chrono;
  return utc_text(duration<double>(system_clock::now().time_since_epoch()).count());
}

std::string utc_text(double seconds) {
  // Rounding down rather than toward zero keeps the milliseconds non-negative for times before the
  // epoch: -0.25 becomes second -1 and 750 ms.
  const double whole = std::floor(seconds);
  long ms = std::lround((seconds - whole) * 1e3);
  std::time_t t = static_cast<std::time_t>(whole);
  // Rounding can reach a full second: 12.9996 gives 1000 ms, which must carry to second 13 and 000
  // ms or the text would show four digits.
  if (ms >= 1000) {
    ms -= 1000;
    ++t;
  }
  std::tm tm{};
  // The reentrant form fills the caller's own struct, so threads do not share a static buffer.
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return text;
}

}  // namespace kvda::tool
