// Test side of the version-3 stream: an encoder of data and status datagrams written from the
// wire format alone, the words a ring should hold, and a small ring the tests install as the
// receiver's buffer. Shared by the unit and socket tests of the version-3 receiver.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvda.h"
#include "network/net_state.h"

namespace kvda::test::v3 {

constexpr int kFrames = 64;
constexpr std::uint32_t kMarker = 0xFFFFFFFFu;

// One frame as the rack produces it: a sample word per carried slot (ascending slot order) and
// the 32-bit extension value (three bits per slot at 4s, external sync in bit 15).
struct Frame {
  std::array<std::uint16_t, 8> sample{};
  std::uint32_t ext = 0;
};
using Frames = std::array<Frame, kFrames>;

inline int carried_slots(std::uint16_t slot_mask) {
  int k = 0;
  for (int s = 0; s < 8; ++s) {
    k += (slot_mask >> s) & 1;
  }
  return k;
}

inline void put16(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

inline void put_header(std::vector<std::uint8_t> &b, std::uint64_t seq, std::uint16_t mask) {
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  }
  put16(b, 8, mask);
}

// A data datagram of its exact length, 10 + 128 (K + 2) bytes.
inline std::vector<std::uint8_t> data_packet(std::uint64_t seq, std::uint16_t slot_mask,
                                             const Frames &frames) {
  const int k = carried_slots(slot_mask);
  std::vector<std::uint8_t> b(10 + 128 * (k + 2));
  put_header(b, seq, slot_mask);
  for (int f = 0; f < kFrames; ++f) {
    const std::size_t at = 10 + 2 * f * (k + 2);
    for (int j = 0; j < k; ++j) {
      put16(b, at + 2 * j, frames[f].sample[j]);
    }
    put16(b, at + 2 * k, frames[f].ext & 0xFFFF);
    put16(b, at + 2 * k + 2, frames[f].ext >> 16);
  }
  return b;
}

// A status datagram: bit 15 of the slot-mask word set, four 16-bit counters.
inline std::vector<std::uint8_t> status_packet(std::uint64_t seq, std::uint16_t slot_bits,
                                               std::array<std::uint16_t, 4> counters) {
  std::vector<std::uint8_t> b(18);
  put_header(b, seq, static_cast<std::uint16_t>(slot_bits | 0x8000));
  for (int i = 0; i < 4; ++i) {
    put16(b, 10 + 2 * i, counters[i]);
  }
  return b;
}

// Frames whose sample word j of frame f is pattern(f, j) and whose extension value is ext(f).
template <typename Sample, typename Ext>
Frames make_frames(Sample pattern, Ext ext) {
  Frames fr{};
  for (int f = 0; f < kFrames; ++f) {
    for (int j = 0; j < 8; ++j) {
      fr[f].sample[j] = static_cast<std::uint16_t>(pattern(f, j));
    }
    fr[f].ext = static_cast<std::uint32_t>(ext(f));
  }
  return fr;
}

// The receive buffer as the receiver sees it after a datagram: the datagram at its start and,
// beyond it, whatever was there before.
struct ReceiveBuffer {
  std::array<std::uint8_t, 1536> bytes{};
  const std::uint8_t *put(const std::vector<std::uint8_t> &datagram) {
    std::memcpy(bytes.data(), datagram.data(), datagram.size());
    return bytes.data();
  }
};

inline std::uint32_t data_word(int slot, int channel, std::uint32_t code) {
  return static_cast<std::uint32_t>(slot) << 29 | static_cast<std::uint32_t>(channel) << 24 | code;
}

// A slot record with what the receiver reads of it.
inline kvda_slot_t record(int type, int channels, int adc_bits, bool decimated) {
  kvda_slot_t r{};
  r.type = static_cast<std::uint8_t>(type);
  r.num_channels = static_cast<std::uint8_t>(channels);
  r.adc_bits = static_cast<std::uint8_t>(adc_bits);
  r.flags = decimated ? 0x100 : 0;
  return r;
}

// A ring of `length` words (a power of two) installed as the receiver's buffer, write index 0,
// frame count 0, statistics and external-sync state as at load.
struct TestRing {
  std::vector<std::uint32_t> words;
  explicit TestRing(int length, std::uint32_t fill = 0xDEADBEEF)
      : words(static_cast<std::size_t>(length), fill) {
    kvda::net::set_ring(words.data(), length);
    kvda::net::buffer_ptr = 0;
    kvda::net::frame_cnt = 0;
    kvda::net::xs = kvda_stats_t{};
    kvda::net::kvda_stats = kvda_stats_t{};
    kvda::net::ext_sync_state = -1;
  }
  ~TestRing() { kvda::net::set_ring(nullptr, 0); }
  TestRing(const TestRing &) = delete;
  TestRing &operator=(const TestRing &) = delete;

  // The words from index `from` for `count` words, wrapping.
  std::vector<std::uint32_t> read(int from, int count) const {
    std::vector<std::uint32_t> out;
    const int mask = static_cast<int>(words.size()) - 1;
    for (int i = 0; i < count; ++i) {
      out.push_back(words[static_cast<std::size_t>((from + i) & mask)]);
    }
    return out;
  }
};

}  // namespace kvda::test::v3
