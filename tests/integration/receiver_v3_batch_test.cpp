// The version-3 receiver taking several queued datagrams off its socket at once: the ring, the
// frame count and the statistics come out exactly as when the same datagrams are handled one by
// one, short datagrams standing in as lost packets whatever the bytes their predecessors left,
// with datagrams from another host, empty and overlong ones among them.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvda.h"
#include "network/net_state.h"
#include "network/receiver.h"
#include "network/receiver_v3.h"
#include "support/stream_sockets.h"
#include "unit/v3_test_packets.h"

namespace {

using namespace kvda::test::v3;
namespace net = kvda::net;

constexpr int kRing = 1 << 16;
constexpr std::uint16_t kMask = 0x03;        // slot 0: one channel, slot 1: two channels
constexpr std::size_t kReceiveLimit = 1296;  // what the receiver asks the socket for

Frames frames_of(std::uint64_t seq, std::uint16_t tag) {
  return make_frames([&](int f, int j) { return tag + (seq * 64 + f) * 2 + j; },
                     [&](int f) { return (seq + f) % 5 == 0 ? 0x8000 | 0x75 : 0x42; });
}

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> d, std::size_t size) {
  d.resize(size);
  return d;
}

struct Sent {
  bool from_rack;
  std::vector<std::uint8_t> bytes;
};

// The stream of this test, in sending order: the take-up, short data packets that stand in as
// lost ones, a status packet, an impostor, an empty datagram, a lost packet
// and one longer than the receiver reads.
std::vector<Sent> stream() {
  std::vector<std::uint8_t> overlong = data_packet(6, kMask, frames_of(6, 0x600));
  overlong.resize(1400, 0xA5);
  return {
      {true, data_packet(0, kMask, frames_of(0, 0x100))},
      {true, cut(data_packet(1, kMask, frames_of(1, 0x200)), 100)},
      {false, data_packet(2, kMask, frames_of(2, 0xBAD0))},
      {true, {}},
      {true, status_packet(2, 0, {1, 2, 3, 4})},
      {true, cut(data_packet(2, kMask, frames_of(2, 0x300)), 300)},
      {true, data_packet(3, kMask, frames_of(3, 0x400))},
      {true, data_packet(5, kMask, frames_of(5, 0x500))},
      {true, overlong},
      {true, cut(data_packet(7, kMask, frames_of(7, 0x700)), 17)},
  };
}

struct Outcome {
  std::vector<std::uint32_t> words;
  kvda_stats_t stats{};
  long long frames = 0;
};

// With a fresh TestRing: flags down, an empty receive buffer, a new stream pending.
void reset_stream_state() {
  net::new_stream.store(0);
  net::sync_mod_0_ch_0.store(0);
  std::memset(net::pktbuf64, 0, sizeof net::pktbuf64);
  net_ctl_clear_stats();  // the first datagram takes up a new stream
}

Outcome published(const TestRing &ring) {
  Outcome o;
  o.words = ring.read(0, kvda_get_buffer_ptr());
  kvda_get_stats(&o.stats);
  o.frames = kvda_get_frame_count();
  return o;
}

class ReceiverV3Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    kvdcfg[0] = record(10, 1, 16, false);
    kvdcfg[1] = record(10, 2, 18, false);
  }
  void TearDown() override { net::stop_network(); }

  // The datagrams handled one at a time from one buffer, as each receive would leave it (with
  // the bytes of earlier ones beyond a short one, which must make no difference).
  Outcome one_by_one(const std::vector<Sent> &sent) {
    TestRing ring(kRing, 0);
    reset_stream_state();
    net::V3Stream st{};
    ReceiveBuffer rb;
    for (const Sent &s : sent) {
      if (!s.from_rack || s.bytes.empty()) continue;
      const std::vector<std::uint8_t> d = cut(s.bytes, std::min(s.bytes.size(), kReceiveLimit));
      net::handle_datagram_v3(st, rb.put(d), static_cast<int>(d.size()));
    }
    return published(ring);
  }
};

TEST_F(ReceiverV3Batch, QueuedDatagramsEndUpAsIfReceivedOneByOne) {
  const std::vector<Sent> sent = stream();
  const Outcome want = one_by_one(sent);
  ASSERT_GT(want.frames, 0);

  TestRing ring(kRing, 0);
  reset_stream_state();
  kvda::test::StreamSockets sockets;
  ASSERT_TRUE(sockets.ok());
  for (const Sent &s : sent) {
    ASSERT_TRUE(sockets.send(s.bytes, s.from_rack));
  }
  // All of them wait in the socket before the receiver starts, so its first receive finds them
  // together.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(sockets.attach(net::ReceiverKind::version3, true, ring.words.data(), kRing), 0);

  for (int poll = 0; poll < 3000 && kvda_get_frame_count() < want.frames; ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing more may come
  net::stop_network();
  const Outcome got = published(ring);
  EXPECT_EQ(got.frames, want.frames);
  EXPECT_EQ(got.words, want.words);
  EXPECT_EQ(got.stats.packets, want.stats.packets);
  EXPECT_EQ(got.stats.lost_packets, want.stats.lost_packets);
  EXPECT_EQ(got.stats.out_of_order, want.stats.out_of_order);
  EXPECT_EQ(got.stats.status1, want.stats.status1);
  EXPECT_EQ(got.stats.status4, want.stats.status4);
}

// Short datagrams each in a receive of their own, after whole ones: each stands in as a lost
// packet, as when handled from one buffer, whatever the receive buffers held before.
TEST_F(ReceiverV3Batch, ShortDatagramInTheNextReceiveIsALostPacket) {
  constexpr std::uint16_t kAll = 0xFF;
  for (int s = 2; s < 8; ++s) {
    kvdcfg[s] = record(10, 4, s % 2 == 0 ? 16 : 18, false);
  }
  const std::vector<Sent> sent = {
      {true, data_packet(0, kAll, frames_of(0, 0x100))},
      {true, cut(data_packet(1, kAll, frames_of(1, 0x200)), 100)},
      {true, data_packet(2, kAll, frames_of(2, 0x300))},
      {true, cut(data_packet(3, kAll, frames_of(3, 0x400)), 700)},
      {true, cut(data_packet(4, kAll, frames_of(4, 0x500)), 40)},
  };
  const Outcome want = one_by_one(sent);
  EXPECT_EQ(want.stats.lost_packets, 3u);

  TestRing ring(kRing, 0);
  reset_stream_state();
  kvda::test::StreamSockets sockets;
  ASSERT_TRUE(sockets.ok());
  ASSERT_EQ(sockets.attach(net::ReceiverKind::version3, true, ring.words.data(), kRing), 0);
  // One at a time: each is taken off the socket (its frames published) before the next is sent.
  long long frames = 0;
  for (const Sent &s : sent) {
    ASSERT_TRUE(sockets.send(s.bytes));
    frames += 64;
    for (int poll = 0; poll < 3000 && kvda_get_frame_count() < frames; ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(kvda_get_frame_count(), frames);
  }
  net::stop_network();
  const Outcome got = published(ring);
  EXPECT_EQ(got.frames, want.frames);
  EXPECT_EQ(got.words, want.words);
}

}  // namespace
