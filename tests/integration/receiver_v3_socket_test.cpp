// The version-3 receiver thread on a real UDP socket on loopback: datagrams sent from a rack
// address reach the ring as an application reads it (a marker pair across the wrap included),
// datagrams from any other host are dropped, stop_network ends the thread promptly, also while a
// paced stream keeps it pausing between receives, and the pause holds a lone datagram back by
// no more than its length.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvda.h"
#include "network/net_state.h"
#include "network/receive_batch.h"
#include "network/receiver.h"
#include "support/stream_sockets.h"
#include "unit/v3_test_packets.h"

namespace {

using namespace kvda::test::v3;
namespace net = kvda::net;

constexpr int kRing = 1 << 20;
constexpr std::uint16_t kMask = 0x03;  // slot 0: one channel, slot 1: two channels
constexpr int kWordsPerPacket = 2 * 64;

// Sample words of packet `seq`, and what the ring should hold for it.
Frames frames_of(std::uint64_t seq, std::uint16_t tag = 0x1000) {
  return make_frames([&](int f, int j) { return tag + (seq * 64 + f) * 2 + j; },
                     [](int) { return 0; });
}

std::vector<std::uint32_t> words_of(const Frames &fr) {
  std::vector<std::uint32_t> w;
  for (int f = 0; f < 64; ++f) {
    w.push_back(data_word(0, 0, fr[f].sample[0]));
    w.push_back(data_word(1, f & 1, fr[f].sample[1]));
  }
  return w;
}

class ReceiverV3Socket : public ::testing::Test {
 protected:
  std::vector<std::uint32_t> ring = std::vector<std::uint32_t>(kRing, 0);
  kvda::test::StreamSockets sockets;
  const bool rack = true;
  const bool foreign = false;
  int read_index = 0;

  void SetUp() override {
    kvdcfg[0] = record(10, 1, 16, false);
    kvdcfg[1] = record(10, 2, 16, false);
    ASSERT_TRUE(sockets.ok());
  }

  // Starts the receiver, accepting datagrams from the rack only (or from anyone), with the
  // write index at `start_index`.
  void start(bool rack_only, int start_index) {
    net::buffer_ptr = start_index;
    read_index = start_index;
    ASSERT_EQ(sockets.attach(net::ReceiverKind::version3, rack_only, ring.data(), kRing), 0);
  }

  void send_from(bool from_rack, const std::vector<std::uint8_t> &datagram) {
    ASSERT_TRUE(sockets.send(datagram, from_rack));
  }

  // Reads as an application does: polls the write index (every millisecond, 3 s at most) and
  // takes the words from its read index up to it, until `count` words have come.
  std::vector<std::uint32_t> read_words(std::size_t count) {
    std::vector<std::uint32_t> got;
    for (int poll = 0; poll < 3000 && got.size() < count; ++poll) {
      const int w = kvda_get_buffer_ptr();
      if (w == read_index) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      while (read_index != w) {
        got.push_back(ring[static_cast<std::size_t>(read_index)]);
        read_index = (read_index + 1) & (kRing - 1);
      }
    }
    return got;
  }

  kvda_stats_t stats() {
    kvda_stats_t s{};
    kvda_get_stats(&s);
    return s;
  }
};

TEST_F(ReceiverV3Socket, PacketsReachTheRingAcrossTheWrap) {
  start(true, kRing - 1);
  net_ctl_clear_stats();
  kvda_sync_frame_request();
  for (std::uint64_t seq = 0; seq < 4; ++seq)
    send_from(rack, data_packet(seq, kMask, frames_of(seq)));

  std::vector<std::uint32_t> want{kMarker, 0};  // 0xFFFFFFFF in the last entry, 0 in the first
  for (std::uint64_t seq = 0; seq < 4; ++seq) {
    const std::vector<std::uint32_t> w = words_of(frames_of(seq));
    want.insert(want.end(), w.begin(), w.end());
  }
  EXPECT_EQ(read_words(want.size()), want);
  EXPECT_EQ(ring[kRing - 1], kMarker);
  EXPECT_EQ(ring[0], 0u);
  EXPECT_EQ(kvda_get_buffer_ptr(), 1 + 4 * kWordsPerPacket);
  EXPECT_EQ(kvda_get_frame_count(), 4 * 64);
  EXPECT_EQ(stats().packets, 4);

  // A lost packet over the wire: one zero packet with its marker pair, then the next.
  send_from(rack, data_packet(5, kMask, frames_of(5)));
  const std::vector<std::uint32_t> got = read_words(2 + 2 * kWordsPerPacket);
  ASSERT_EQ(got.size(), 2u + 2u * kWordsPerPacket);
  EXPECT_EQ(std::vector<std::uint32_t>(got.begin() + 2 + kWordsPerPacket, got.end()),
            words_of(frames_of(5)));
  EXPECT_EQ(got[0], kMarker);
  EXPECT_EQ(got[1], KVDA_MARKER_LOST_PACKET);
  EXPECT_EQ(got[2], data_word(0, 0, 0));
  EXPECT_EQ(stats().lost_packets, 1u);
  EXPECT_EQ(stats().packets, 6);
}

struct SourceCase {
  const char *name;
  bool rack_only;  // false: any source
  bool from_rack;
  bool taken;
};
void PrintTo(const SourceCase &c, std::ostream *os) {
  *os << c.name;
}

class Source : public ReceiverV3Socket, public ::testing::WithParamInterface<SourceCase> {};

// A datagram from the other sender carries the sequence number the stream expects next and
// marked samples, and is followed by the genuine packet of the same number: the ring shows which
// of the two was taken, and a taken impostor makes the genuine one late.
TEST_P(Source, OnlyTheRackFeedsTheRing) {
  const SourceCase c = GetParam();
  start(c.rack_only, 0);
  net_ctl_clear_stats();
  send_from(rack, data_packet(0, kMask, frames_of(0)));
  ASSERT_EQ(read_words(kWordsPerPacket), words_of(frames_of(0)));

  const Frames marked = frames_of(1, 0xBAD0);
  send_from(c.from_rack ? rack : foreign, data_packet(1, kMask, marked));
  send_from(rack, data_packet(1, kMask, frames_of(1)));
  send_from(rack, data_packet(2, kMask, frames_of(2)));

  std::vector<std::uint32_t> want = c.taken ? words_of(marked) : words_of(frames_of(1));
  const std::vector<std::uint32_t> w2 = words_of(frames_of(2));
  want.insert(want.end(), w2.begin(), w2.end());
  EXPECT_EQ(read_words(want.size()), want);
  const kvda_stats_t s = stats();
  EXPECT_EQ(s.packets, 3);
  EXPECT_EQ(s.out_of_order, c.taken ? 1u : 0u);
  EXPECT_EQ(s.lost_packets, 0u);
}

INSTANTIATE_TEST_SUITE_P(ReceiverV3Socket, Source,
                         ::testing::Values(SourceCase{"foreign_host_dropped", true, false, false},
                                           SourceCase{"rack_accepted", true, true, true},
                                           SourceCase{"no_rack_address_accepts_any", false, false,
                                                      true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiverV3Socket, StopEndsTheThreadWithinAboutOneReceiveTimeOut) {
  start(true, 0);
  net_ctl_clear_stats();
  send_from(rack, data_packet(0, kMask, frames_of(0)));
  ASSERT_EQ(read_words(kWordsPerPacket).size(), static_cast<std::size_t>(kWordsPerPacket));

  const auto t0 = std::chrono::steady_clock::now();
  net::stop_network();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 200);
  EXPECT_EQ(net::udptid, kvda::platform::kNoThread);
  EXPECT_EQ(net::msock, kvda::platform::kNoSocket);
  EXPECT_EQ(kvda_get_buffer_ptr(), kWordsPerPacket);
}

// A paced stream, one packet every 200 us (a few per pause), keeps the receiver taking a small
// batch and pausing; the stop still comes within the bound of a stop from an idle receive.
TEST_F(ReceiverV3Socket, StopEndsTheThreadPromptlyWhileAPacedStreamArrives) {
  start(true, 0);
  net_ctl_clear_stats();
  std::atomic<bool> stop_sending{false};
  std::thread sender([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (std::uint64_t seq = 0;
         seq < 15000 && !stop_sending.load() && std::chrono::steady_clock::now() < deadline;
         ++seq) {
      sockets.send(data_packet(seq, kMask, frames_of(seq)));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const std::size_t got = read_words(20 * kWordsPerPacket).size();

  const auto t0 = std::chrono::steady_clock::now();
  net::stop_network();
  const auto took = std::chrono::steady_clock::now() - t0;
  stop_sending.store(true);
  sender.join();

  EXPECT_GE(got, static_cast<std::size_t>(20 * kWordsPerPacket));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("stop_ms", static_cast<int>(ms));
  EXPECT_LT(ms, 200);
  EXPECT_EQ(net::udptid, kvda::platform::kNoThread);
}

// A datagram that arrives while the receiver pauses after the one before is published once the
// pause ends: within the pause and a margin that only tells it from a wait for more datagrams
// or for a receive time-out on a loaded machine.
TEST_F(ReceiverV3Socket, ALoneDatagramIsPublishedWithinThePause) {
  start(true, 0);
  net_ctl_clear_stats();
  send_from(rack, data_packet(0, kMask, frames_of(0)));
  ASSERT_EQ(read_words(kWordsPerPacket).size(), static_cast<std::size_t>(kWordsPerPacket));

  const auto t0 = std::chrono::steady_clock::now();
  send_from(rack, data_packet(1, kMask, frames_of(1)));
  for (int poll = 0; poll < 20000 && kvda_get_buffer_ptr() != 2 * kWordsPerPacket; ++poll) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(kvda_get_buffer_ptr(), 2 * kWordsPerPacket);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  RecordProperty("publish_us", static_cast<int>(us));
  EXPECT_LT(us, net::kGatherPauseUs + 100000);
}

}  // namespace
