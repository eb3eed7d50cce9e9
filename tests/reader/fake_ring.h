// A ring of the test's own behind the library's status functions, and the words the library's
// receivers would write into it: the reader's tests publish words as a receiver would.
#pragma once

#include <cstdint>
#include <vector>

#include "kvda/reader.h"

namespace kvda::reader::test {

constexpr uint32_t kLength = 1 << 20;

// One fake library per test process (each case runs in its own).
struct FakeRing {
  std::vector<uint32_t> words = std::vector<uint32_t>(kLength);
  uint32_t index = 0;
  uint32_t frames = 0;
  kvda_stats_t stats{};
};
inline FakeRing fake;

inline int fake_index() {
  return static_cast<int>(fake.index);
}
inline int fake_frames() {
  return static_cast<int>(fake.frames);
}
inline void fake_stats(kvda_stats_t *s) {
  *s = fake.stats;
}

inline RingAccess fake_ring() {
  RingAccess a;
  a.base = fake.words.data();
  a.length = kLength;
  a.write_index = fake_index;
  a.frame_count = fake_frames;
  a.stats = fake_stats;
  return a;
}

// Writes the words at the write index and publishes them as `frames` frames.
inline void publish(const std::vector<uint32_t> &words, uint32_t frames) {
  for (uint32_t w : words) {
    fake.words[fake.index] = w;
    fake.index = (fake.index + 1) & (kLength - 1);
  }
  fake.frames += frames;
}

// Writes `count` words numbered from `first` and publishes them as `frames` frames.
inline void publish_numbered(uint32_t first, uint32_t count, uint32_t frames) {
  std::vector<uint32_t> w(count);
  for (uint32_t i = 0; i < count; ++i)
    w[i] = first + i;
  publish(w, frames);
}

// The word sequences one after the other.
inline std::vector<uint32_t> joined(const std::vector<std::vector<uint32_t>> &parts) {
  std::vector<uint32_t> w;
  for (const std::vector<uint32_t> &p : parts)
    w.insert(w.end(), p.begin(), p.end());
  return w;
}

inline uint32_t word(unsigned slot, unsigned channel, uint32_t code) {
  return slot << 29 | channel << 24 | code;
}

// A distinct, nonzero code for every slot, channel and frame.
inline uint32_t code_of(unsigned slot, unsigned channel, uint64_t frame) {
  return 1 + slot * 100000 + channel * 10000 + static_cast<uint32_t>(frame % 10000);
}

// Slot 1 with 4 channels in every frame, slot 3 with 2 channels decimated (even frames only).
inline std::vector<SlotLayout> two_slots() {
  SlotLayout a;
  a.slot = 1;
  a.channels = 4;
  SlotLayout b;
  b.slot = 3;
  b.channels = 2;
  b.decimated = true;
  return {a, b};
}

// The words of one 64-frame packet of two_slots() starting at stream frame `first`; `zero`
// makes every code 0 (as a signal may read, or as the library fills a lost packet).
inline std::vector<uint32_t> packet(uint64_t first, bool zero = false) {
  std::vector<uint32_t> w;
  for (uint64_t f = first; f < first + 64; ++f) {
    w.push_back(word(1, f % 4, zero ? 0 : code_of(1, f % 4, f)));
    if (f % 2 == 0) w.push_back(word(3, (f / 2) % 2, zero ? 0 : code_of(3, (f / 2) % 2, f)));
  }
  return w;
}

// The zero packet that the library writes for a lost one, behind its marker.
inline std::vector<uint32_t> fill(uint64_t first) {
  std::vector<uint32_t> w = {KVDA_MARKER, KVDA_MARKER_LOST_PACKET};
  const std::vector<uint32_t> zeros = packet(first, true);
  w.insert(w.end(), zeros.begin(), zeros.end());
  return w;
}

inline std::vector<uint32_t> packets(uint64_t first, int count) {
  std::vector<uint32_t> w;
  for (int p = 0; p < count; ++p) {
    const std::vector<uint32_t> one = packet(first + 64 * p);
    w.insert(w.end(), one.begin(), one.end());
  }
  return w;
}

}  // namespace kvda::reader::test
