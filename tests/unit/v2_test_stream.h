// Test side of the version-2 stream: words, frames and datagrams written from the wire format
// alone, the sample words a ring should hold, and a fixture that feeds datagrams straight to the
// receiver's parser on a ring of its own: no socket, no thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <tuple>
#include <vector>

#include "kvda.h"
#include "network/net_state.h"
#include "network/receiver_v2.h"
#include "support/receiver_state.h"

namespace v2test {

using Words = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;
using Codes = std::array<std::uint16_t, 8>;

constexpr std::uint16_t kEnd = 0xFFFF;

inline std::uint16_t header(int counter, int channel) {
  return static_cast<std::uint16_t>((counter << 5) | channel);
}

// Slot codes that differ from frame to frame and never equal the end marker.
inline Codes codes_for(int counter) {
  Codes c{};
  for (int i = 0; i < 8; ++i)
    c[i] = static_cast<std::uint16_t>(0x1000 + 16 * (counter & 0xFF) + i);
  return c;
}

inline Words frame(int counter, int channel, const Codes &codes) {
  Words w{header(counter, channel)};
  w.insert(w.end(), codes.begin(), codes.end());
  w.push_back(kEnd);
  return w;
}

inline Words frame(int counter, int channel = 0) {
  return frame(counter, channel, codes_for(counter));
}

// Consecutive frames with counters first .. first + count - 1, channel 0.
inline Words frames_from(int first, int count) {
  Words w;
  for (int c = first; c < first + count; ++c) {
    const Words f = frame(c);
    w.insert(w.end(), f.begin(), f.end());
  }
  return w;
}

// Two end markers: what the receiver skips to when it (re-)synchronises.
inline Words preamble() {
  return {kEnd, kEnd};
}

inline Words cat(std::initializer_list<Words> parts) {
  Words out;
  for (const Words &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes le_bytes(const Words &words) {
  Bytes b;
  for (std::uint16_t w : words) {
    b.push_back(static_cast<std::uint8_t>(w & 0xFF));
    b.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return b;
}

inline std::uint32_t data_word(int slot, int channel, std::uint16_t code) {
  return (static_cast<std::uint32_t>(slot) << 29) | (static_cast<std::uint32_t>(channel) << 24) |
         code;
}

inline std::vector<std::uint32_t> join(std::initializer_list<std::vector<std::uint32_t>> parts) {
  std::vector<std::uint32_t> out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The sample words a complete frame yields with the slots of kvdcfg as configured now.
inline std::vector<std::uint32_t> decoded(int channel, const Codes &codes) {
  std::vector<std::uint32_t> out;
  for (int i = 0; i < 8; ++i) {
    if (kvdcfg[i].type == 0) continue;
    out.push_back(data_word(i, channel & (kvdcfg[i].num_channels - 1), codes[i]));
  }
  return out;
}
inline std::vector<std::uint32_t> decoded(int counter, int channel = 0) {
  return decoded(channel, codes_for(counter));
}
// The same for the frames of frames_from(first, count).
inline std::vector<std::uint32_t> decoded_from(int first, int count) {
  std::vector<std::uint32_t> out;
  for (int c = first; c < first + count; ++c) {
    const std::vector<std::uint32_t> f = decoded(c);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// What the receiver publishes, as an application sees it; Status{packets, frames, ptr} for the
// common case.
struct Status {
  long packets = 0;
  int frames = 0, ptr = 0;
  std::uint32_t lost_packets = 0, status1 = 0, status2 = 0, status3 = 0, out_of_order = 0,
                status4 = 0;
  auto fields() const {
    return std::tie(packets, frames, ptr, lost_packets, status1, status2, status3, out_of_order,
                    status4);
  }
  bool operator==(const Status &o) const { return fields() == o.fields(); }
};

inline std::ostream &operator<<(std::ostream &os, const Status &s) {
  return os << "{packets " << s.packets << ", frames " << s.frames << ", ptr " << s.ptr << ", lost "
            << s.lost_packets << ", ooo " << s.out_of_order << ", s1 " << s.status1 << ", s2 "
            << s.status2 << ", s3 " << s.status3 << ", s4 " << s.status4 << "}";
}

inline Status published() {
  kvda_stats_t st{};
  kvda_get_stats(&st);
  return Status{st.packets,
                kvda_get_frame_count(),
                kvda_get_buffer_ptr(),
                st.lost_packets,
                st.status1,
                st.status2,
                st.status3,
                st.out_of_order,
                st.status4};
}

// A ring of `entries` entries (32-bit words, or 16-bit entries in service mode) filled with
// 0xEE bytes, so that what the receiver never wrote stands out.
class StreamRing {
 public:
  void install(int entries, bool service) {
    entries_ = entries;
    const std::size_t words = static_cast<std::size_t>(service ? entries / 2 : entries);
    storage_.reset(new std::uint32_t[words]);
    std::memset(storage_.get(), 0xEE, words * 4);
    kvda::net::set_ring(storage_.get(), entries);
  }
  std::uint32_t *base() { return storage_.get(); }
  std::uint32_t word(int index) const { return storage_[static_cast<std::size_t>(index)]; }
  std::vector<std::uint32_t> words(int from, int count) const {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < count; ++i)
      out.push_back(word((from + i) & (entries_ - 1)));
    return out;
  }
  Words entries16(int from, int count) const {
    Words out;
    for (int i = 0; i < count; ++i) {
      std::uint16_t e;
      const int index = (from + i) & (entries_ - 1);
      std::memcpy(&e, reinterpret_cast<const unsigned char *>(storage_.get()) + 2 * index, 2);
      out.push_back(e);
    }
    return out;
  }

 private:
  int entries_ = 0;
  std::unique_ptr<std::uint32_t[]> storage_;
};

class V2Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    kvda::test::reset_stream_state();
    std::memset(kvdcfg, 0, sizeof kvdcfg);
    for (int i = 0; i < 8; ++i)
      occupy(i, 32);
  }
  void TearDown() override { kvda::test::reset_stream_state(); }

  static void occupy(int slot, int num_channels, int type = 10) {
    kvdcfg[slot].type = static_cast<std::uint8_t>(type);
    kvdcfg[slot].num_channels = static_cast<std::uint8_t>(num_channels);
  }
  static void empty(int slot) { kvdcfg[slot] = kvda_slot_t{}; }

  // Starts the parser as the receiver thread does, on a ring of `entries` entries.
  void start(int entries = 1024, bool service = false) {
    kvda_service_mode = service ? 1 : 0;
    ring_.install(entries, service);
    kvda::net::v2_start(stream_, service);
  }

  // One datagram (or one receive's result of `length` bytes) as it arrives; false once the
  // parser has ended.
  bool deliver_raw(const Bytes &b) {
    return kvda::net::handle_datagram_v2(stream_, b.data(), static_cast<int>(b.size()));
  }
  bool deliver(const Words &w) { return deliver_raw(le_bytes(w)); }
  // The same with the time it reached the socket.
  bool deliver_at(const Words &w, std::int64_t arrival_ns) {
    const Bytes b = le_bytes(w);
    return kvda::net::handle_datagram_v2(stream_, b.data(), static_cast<int>(b.size()), arrival_ns);
  }

  // The words in datagrams of at most `per_datagram` words; returns how many were delivered.
  long deliver_split(const Words &w, std::size_t per_datagram) {
    long count = 0;
    for (std::size_t i = 0; i < w.size(); i += per_datagram) {
      const std::size_t end = std::min(w.size(), i + per_datagram);
      deliver(Words(w.begin() + static_cast<long>(i), w.begin() + static_cast<long>(end)));
      ++count;
    }
    return count;
  }

  std::uint32_t word(int index) const { return ring_.word(index); }
  std::vector<std::uint32_t> words(int from, int count) const { return ring_.words(from, count); }
  Words entries16(int from, int count) const { return ring_.entries16(from, count); }

  kvda::net::V2Stream stream_{};
  StreamRing ring_;
};

}  // namespace v2test
