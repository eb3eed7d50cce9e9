// Test fixture for the version-2 receiver: the real receiver thread on a loopback UDP socket, fed
// word fixtures by a sender bound to the rack's address, with bounded waits for what it publishes.
#ifndef KVDA_TESTS_RECEIVER_V2_FIXTURE_H
#define KVDA_TESTS_RECEIVER_V2_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "kvda.h"
#include "network/net_state.h"
#include "network/receiver.h"

namespace v2test {

using Words = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;
using Codes = std::array<std::uint16_t, 8>;

constexpr std::uint16_t kEnd = 0xFFFF;
constexpr const char *kRackIp = "127.0.0.1";
constexpr const char *kOtherIp = "127.0.0.2";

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

// What the receiver publishes, as an application sees it.
struct Status {
  long packets = 0;
  int frames = 0;
  int ptr = 0;
  std::uint32_t lost_packets = 0;
  std::uint32_t status1 = 0;
  std::uint32_t status2 = 0;
  std::uint32_t status3 = 0;
  std::uint32_t out_of_order = 0;
  std::uint32_t status4 = 0;
  bool operator==(const Status &o) const {
    return packets == o.packets && frames == o.frames && ptr == o.ptr &&
           lost_packets == o.lost_packets && status1 == o.status1 && status2 == o.status2 &&
           status3 == o.status3 && out_of_order == o.out_of_order && status4 == o.status4;
  }
};

inline std::ostream &operator<<(std::ostream &os, const Status &s) {
  return os << "{packets " << s.packets << ", frames " << s.frames << ", ptr " << s.ptr << ", lost "
            << s.lost_packets << ", ooo " << s.out_of_order << ", s1 " << s.status1 << ", s2 "
            << s.status2 << ", s3 " << s.status3 << ", s4 " << s.status4 << "}";
}

inline Status published() {
  kvda_stats_t st{};
  kvda_get_stats(&st);
  Status s;
  s.packets = st.packets;
  s.lost_packets = st.lost_packets;
  s.out_of_order = st.out_of_order;
  s.status1 = st.status1;
  s.status2 = st.status2;
  s.status3 = st.status3;
  s.status4 = st.status4;
  s.frames = kvda_get_frame_count();
  s.ptr = kvda_get_buffer_ptr();
  return s;
}

// Polls every millisecond until pred holds or timeout_ms pass.
inline bool wait_for(const std::function<bool()> &pred, int timeout_ms = 2000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::uint32_t ipv4(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// A UDP socket bound to ip:0 (an ephemeral port).
inline int bound_udp(const char *ip) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = ipv4(ip);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

class V2Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace kvda::net;
    // Each case normally runs in its own process; this also keeps a whole-binary run sound.
    buffer_ptr = 0;
    frame_cnt = 0;
    kvda_stats = kvda_stats_t{};
    xs = kvda_stats_t{};
    new_stream.store(0);
    sync_mod_0_ch_0.store(0);
    kvda_service_mode = 0;
    std::memset(kvdcfg, 0, sizeof kvdcfg);
    for (int i = 0; i < 8; ++i)
      occupy(i, 32);
    rack_ = bound_udp(kRackIp);
    other_ = bound_udp(kOtherIp);
    ASSERT_GE(rack_, 0);
    ASSERT_GE(other_, 0);
  }

  void TearDown() override {
    kvda::net::stop_network();
    if (rack_ >= 0) close(rack_);
    if (other_ >= 0) close(other_);
  }

  static void occupy(int slot, int num_channels, int type = 10) {
    kvdcfg[slot].type = static_cast<std::uint8_t>(type);
    kvdcfg[slot].num_channels = static_cast<std::uint8_t>(num_channels);
  }
  static void empty(int slot) { kvdcfg[slot] = kvda_slot_t{}; }

  // Starts the receiver on a fresh socket with a ring of `entries` entries (32-bit words, or
  // 16-bit entries in service mode). filter_ip null: datagrams from any host are taken.
  void start(int entries = 1024, bool service = false, const char *filter_ip = kRackIp) {
    kvda_service_mode = service ? 1 : 0;
    entries_ = entries;
    const int words = service ? entries / 2 : entries;
    storage_.reset(new std::uint32_t[static_cast<std::size_t>(words)]);
    std::memset(storage_.get(), 0xEE, static_cast<std::size_t>(words) * 4);
    int s = bound_udp(kRackIp);
    ASSERT_GE(s, 0);
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    port_ = ntohs(sin.sin_port);
    ASSERT_EQ(
        kvda::net::attach_receiver_for_test(
            s, filter_ip ? ipv4(filter_ip) : 0, storage_.get(), entries,
            service ? kvda::net::ReceiverKind::service_capture : kvda::net::ReceiverKind::version2),
        0);
  }

  void send_raw(const Bytes &b, bool from_rack = true) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = ipv4(kRackIp);
    ssize_t n = sendto(from_rack ? rack_ : other_, b.data(), b.size(), 0,
                       reinterpret_cast<sockaddr *>(&to), sizeof to);
    ASSERT_EQ(n, static_cast<ssize_t>(b.size()));
  }
  void send(const Words &w, bool from_rack = true) { send_raw(le_bytes(w), from_rack); }

  // Sends the words in datagrams of at most `per_datagram` words; returns how many were sent.
  long send_split(const Words &w, std::size_t per_datagram) {
    long count = 0;
    for (std::size_t i = 0; i < w.size(); i += per_datagram) {
      const std::size_t end = std::min(w.size(), i + per_datagram);
      send(Words(w.begin() + static_cast<long>(i), w.begin() + static_cast<long>(end)));
      ++count;
    }
    return count;
  }

  // Waits (2 s at most) until the published status is `want`, and checks it.
  void expect_settles(const Status &want) {
    Status seen;
    wait_for([&] { return (seen = published()) == want; });
    EXPECT_EQ(seen, want);
  }

  std::uint32_t word(int index) const { return storage_[static_cast<std::size_t>(index)]; }
  std::vector<std::uint32_t> words(int from, int count) const {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < count; ++i)
      out.push_back(word((from + i) & (entries_ - 1)));
    return out;
  }
  std::uint16_t entry16(int index) const {
    std::uint16_t e;
    std::memcpy(&e, reinterpret_cast<const unsigned char *>(storage_.get()) + 2 * index, 2);
    return e;
  }
  Words entries16(int from, int count) const {
    Words out;
    for (int i = 0; i < count; ++i)
      out.push_back(entry16((from + i) & (entries_ - 1)));
    return out;
  }

  // The sample words a complete frame yields with the slots as configured now.
  static std::vector<std::uint32_t> decoded(int channel, const Codes &codes) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < 8; ++i) {
      if (kvdcfg[i].type == 0) continue;
      out.push_back(data_word(i, channel & (kvdcfg[i].num_channels - 1), codes[i]));
    }
    return out;
  }
  static std::vector<std::uint32_t> decoded(int counter, int channel = 0) {
    return decoded(channel, codes_for(counter));
  }

  int rack_ = -1;
  int other_ = -1;
  int port_ = 0;
  int entries_ = 0;
  std::unique_ptr<std::uint32_t[]> storage_;
};

inline std::vector<std::uint32_t> join(std::initializer_list<std::vector<std::uint32_t>> parts) {
  std::vector<std::uint32_t> out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace v2test

#endif
