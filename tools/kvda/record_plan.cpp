// Building the recording's description from the library's table and clock.
#include "record_plan.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "errors.h"

namespace kvda::tool {

std::vector<SlotLayout> recorded_slots(const kvda_slot_t table[8]) {
  std::vector<SlotLayout> slots;
  for (int s = 0; s < 8; ++s) {
    const kvda_slot_t &r = table[s];
    if (r.type == 0) continue;
    const SlotInfo info = read_slot_info(s, r);
    if (r.calibration == nullptr || r.ranges == nullptr || r.num_channels == 0) {
      throw Failure("slot " + std::to_string(s) + " has no calibration data");
    }
    SlotLayout l;
    l.slot = s;
    l.type = r.type;
    l.variant = r.variant;
    l.model = info.model;
    l.serial = info.serial;
    l.adc_bits = r.adc_bits;
    l.channels = r.num_channels;
    l.max_channels = r.max_channels;
    l.min_divisor = r.min_divisor;
    l.decimated = info.decimated;
    l.library_sample_rate = r.sample_rate;
    for (int c = 0; c < r.num_channels; ++c) {
      ChannelSetting ch;
      ch.range = r.channel[c].range;
      const kvda_range_t &range = r.ranges[ch.range];
      ch.lo = range.lo;
      ch.hi = range.hi;
      ch.exponent = range.exponent;
      const kvda_calibration_t &pair = r.calibration[c * r.num_ranges + ch.range];
      ch.scale = pair.scale;
      ch.offset = pair.offset;
      l.channel.push_back(ch);
    }
    slots.push_back(std::move(l));
  }
  return slots;
}

RecordingInfo recording_info(const RackInfo &rack, std::vector<SlotLayout> slots, bool raw_codes,
                             uint64_t ring_samples) {
  RecordingInfo info;
  info.address = rack.address;
  info.identification = rack.identification;
  info.rack_version = rack.rack_version;
  info.library_version = rack.library_version;
  info.divisor = rack.divisor;
  info.frame_rate = rack.frame_rate();
  info.raw_codes = raw_codes;
  info.ring_samples = ring_samples;
  info.slots = std::move(slots);
  // The time base of each slot follows from the frames its rows span: the receiver takes a
  // decimated slot's word from every second frame whatever the slot's own divisor.
  for (SlotLayout &s : info.slots) {
    const double frames_per_row = info.rack_version >= 3 ? s.frames_per_row() : s.channels;
    s.sample_rate = info.frame_rate / frames_per_row;
  }
  return info;
}

uint64_t frames_for_seconds(double seconds, double frame_rate) {
  const double frames = std::llround(seconds * frame_rate);
  return frames < 1 ? 1 : static_cast<uint64_t>(frames);
}

StreamShape stream_shape(const RecordingInfo &info) {
  StreamShape shape;
  shape.version3 = info.rack_version >= 3;
  for (const SlotLayout &s : info.slots) {
    if (shape.version3) {
      shape.data_words_per_unit += s.decimated ? 32 : 64;
    } else {
      shape.data_words_per_unit += 1;
    }
  }
  return shape;
}

std::string utc_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const long ms =
      static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return text;
}

}  // namespace kvda::tool
