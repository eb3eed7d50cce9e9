// Helpers for the tests that link the shared library like an application: rack configurations
// (support/rack_configs.h), the slot frames a rack received, and process resource counts for the
// retry loops.
#pragma once

#include <dirent.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvda.h"
#include "kvda/sim/rack.h"
#include "support/rack_configs.h"

namespace kvda::test {

inline constexpr int kSamples = 1 << 20;

// The command word of a register write to the rack controller, as the rack logs it.
inline constexpr std::uint32_t kRegisterWrite = 0x10042;

inline std::string default_id(int version) {
  return "RT_RACK_v" + std::to_string(version) + ". kvda-racksim";
}

// The first line of the inventory that a simulated rack of this version gives.
inline std::string device_line(int version = 3) {
  return "Device: " + default_id(version);
}

inline bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

inline long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - since)
                               .count());
}

// Payloads of the slot register frames (register writes of 65 bytes) sent for `slot`.
inline std::vector<std::vector<std::uint8_t>> slot_frames(const kvda::sim::Rack &rack, int slot) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (const kvda::sim::Request &r : rack.requests()) {
    if (r.command == kRegisterWrite && r.payload.size() == 65 && r.payload[0] == slot) {
      frames.push_back(r.payload);
    }
  }
  return frames;
}

inline std::uint16_t frame_word(const std::vector<std::uint8_t> &frame, int i) {
  return static_cast<std::uint16_t>(frame[1 + 2 * i] << 8 | frame[2 + 2 * i]);
}

inline int count_entries(const char *dir) {
  int n = 0;
  if (DIR *d = opendir(dir)) {
    while (readdir(d) != nullptr)
      ++n;
    closedir(d);
  }
  return n;
}

inline int open_descriptors() {
  return count_entries("/proc/self/fd");
}
inline int running_threads() {
  return count_entries("/proc/self/task");
}

// The in-process simulator closes its end of a finished connection on its own thread, a moment
// later; a count is taken once it has not fallen for a while (at most about a second), so that
// only what stays open is compared.
inline int settled_count(int (*count)()) {
  int low = count();
  for (int quiet = 0, polls = 0; quiet < 20 && polls < 100; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = count();
    if (now < low) {
      low = now;
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return low;
}

// Bytes the process holds from malloc, mmapped blocks (the ring buffer) included.
inline std::size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Pair r of channel c of a slot, through the record's calibration pointer.
inline kvda_calibration_t pair_of(int slot, int channel, int range) {
  const kvda_slot_t &rec = kvdcfg[slot];
  return rec.calibration[channel * rec.num_ranges + range];
}

}  // namespace kvda::test
