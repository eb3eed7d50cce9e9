// The version-2 receiver thread on a real UDP socket on loopback: only the rack's datagrams
// reach the parser once its address is known, and the thread ends promptly whether it waits in
// a receive or works through a stream, publishing nothing once do_quit is set, and the pause
// between receives holds a lone datagram back by no more than its length.
#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "network/net_state.h"
#include "network/receive_batch.h"
#include "network/receiver.h"
#include "platform/platform.h"
#include "support/poll_until.h"
#include "support/stream_sockets.h"
#include "unit/v2_test_stream.h"

namespace v2test {
namespace {

using Clock = std::chrono::steady_clock;
namespace net = kvda::net;

// The stop is expected within one 10 ms receive time-out; the bound here only tells a stop
// from a hang on a loaded machine. The measured time is recorded with the test's output.
constexpr int kStopBoundMs = 1000;

class V2Socket : public ::testing::Test {
 protected:
  void SetUp() override {
    kvda::test::reset_stream_state();
    std::memset(kvdcfg, 0, sizeof kvdcfg);
    for (int i = 0; i < 8; ++i) {
      kvdcfg[i].type = 10;
      kvdcfg[i].num_channels = 32;
    }
    ASSERT_TRUE(sockets_.ok());
  }

  // Starts the receiver thread on a ring of `entries` entries; with `rack_only` it takes the
  // rack's datagrams only.
  void start(int entries = 1024, bool service = false, bool rack_only = true) {
    kvda_service_mode = service ? 1 : 0;
    ring_.install(entries, service);
    const net::ReceiverKind kind =
        service ? net::ReceiverKind::service_capture : net::ReceiverKind::version2;
    ASSERT_EQ(sockets_.attach(kind, rack_only, ring_.base(), entries), 0);
  }

  void send(const Words &w, bool from_rack = true) {
    ASSERT_TRUE(sockets_.send(le_bytes(w), from_rack));
  }

  // Waits (2 s at most) until the published status is `want`, and checks it.
  void expect_settles(const Status &want) {
    Status seen;
    kvda::test::poll_until([&] { return (seen = published()) == want; }, 200);
    EXPECT_EQ(seen, want);
  }

  static long stop_and_time_ms() {
    const auto t0 = Clock::now();
    net::stop_network();
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count() / 1000);
  }

  StreamRing ring_;
  kvda::test::StreamSockets sockets_;
};

class V2Sources : public V2Socket, public ::testing::WithParamInterface<bool> {};

TEST_P(V2Sources, OnlyTheRacksDatagramsAreReadWhenItsAddressIsKnown) {
  const bool filtered = GetParam();
  start(1024, false, filtered);
  send(cat({preamble(), frame(1)}));
  send(frame(2), false);
  send(frame(3));
  send({header(4, 0)});  // makes the counts made in frame 3 visible

  Status s;
  if (filtered) {  // as if frame 2 had been lost on the way; with no frame rate known, the
                   // length of a gap between datagrams cannot be told
    s.packets = 3;
    s.frames = 2;
    s.ptr = 18;
    s.status3 = 10;
    expect_settles(s);
    EXPECT_EQ(ring_.words(0, 18),
              join({decoded(1), {KVDA_MARKER, KVDA_MARKER_GAP_UNKNOWN}, decoded(3)}));
  } else {
    s.packets = 4;
    s.frames = 3;
    s.ptr = 24;
    expect_settles(s);
    EXPECT_EQ(ring_.words(0, 24), decoded_from(1, 3));
  }
}

INSTANTIATE_TEST_SUITE_P(Filter, V2Sources, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "RackAddressKnown" : "AnyAddress");
                         });

TEST_F(V2Socket, StopsPromptlyWhileWaitingInAReceive) {
  start();
  send(preamble());
  ASSERT_TRUE(kvda::test::poll_until([] { return published().packets == 1; }, 200));
  const long ms = stop_and_time_ms();
  RecordProperty("stop_ms", static_cast<int>(ms));
  EXPECT_LT(ms, kStopBoundMs);
}

// A datagram that arrives while the receiver pauses after the one before is taken once the pause
// ends; the frame it brings is published at its end marker. The margin only tells that from a
// wait for more datagrams or for a receive time-out on a loaded machine.
TEST_F(V2Socket, ALoneDatagramIsTakenWithinThePause) {
  start();
  send(cat({preamble(), frame(0)}));
  ASSERT_TRUE(kvda::test::poll_until([] { return published().frames == 1; }, 200));
  const auto t0 = Clock::now();
  send(frame(1));
  for (int poll = 0; poll < 20000 && published().frames != 2; ++poll) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  EXPECT_EQ(published().frames, 2);
  EXPECT_EQ(published().packets, 2);
  RecordProperty("publish_us", static_cast<int>(us));
  EXPECT_LT(us, net::kGatherPauseUs + 100000);
}

struct FloodCase {
  const char *name;
  bool service;
  bool end_markers;  // false: one endless overlong frame, no end marker ever
};
void PrintTo(const FloodCase &c, std::ostream *os) {
  *os << c.name;
}

class V2StopWhileBusy : public V2Socket, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(V2StopWhileBusy, StopsPromptlyAndPublishesNothingAfterwards) {
  const FloodCase &c = GetParam();
  start(1024, c.service);
  send(cat({preamble(), {header(0, 0)}}));

  // Full-size datagrams: 76 frames and 8 words of the next, so frames run across datagrams.
  Words flood;
  int counter = 1;
  while (flood.size() < 768) {
    const Words f = c.end_markers ? frame(counter) : Words(10, 0x1234);
    counter = counter == 2038 ? 0 : counter + 1;
    flood.insert(flood.end(), f.begin(), f.end());
  }
  flood.resize(768);
  const Bytes datagram = le_bytes(flood);

  std::atomic<bool> stop_sending{false};
  std::thread sender([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 200000 && !stop_sending.load() && Clock::now() < deadline; ++i) {
      sockets_.send(datagram);
      if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const bool busy = kvda::test::poll_until([] { return published().packets > 20; }, 200);
  const long ms = stop_and_time_ms();
  const Status at_stop = published();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the sender keeps going
  const Status later = published();
  stop_sending.store(true);
  sender.join();

  ASSERT_TRUE(busy);
  RecordProperty("stop_ms", static_cast<int>(ms));
  EXPECT_LT(ms, kStopBoundMs);
  EXPECT_EQ(later, at_stop);
  if (c.end_markers) {
    EXPECT_GT(at_stop.frames, 0);
  } else {
    EXPECT_EQ(at_stop.frames, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, V2StopWhileBusy,
                         ::testing::Values(FloodCase{"Frames", false, true},
                                           FloodCase{"NoEndMarker", false, false},
                                           FloodCase{"ServiceCapture", true, true}),
                         [](const ::testing::TestParamInfo<FloodCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_F(V2Socket, ListenerReturnsZeroWhenQuitEndsItInsideARead) {
  const int s = kvda::test::bound_udp(kvda::test::kStreamRackIp, nullptr);
  ASSERT_GE(s, 0);
  net::msock = s;
  ASSERT_EQ(kvda::platform::set_recv_timeout(s, 10), 0);
  net::do_quit.store(1);
  EXPECT_EQ(net::udp_listener_v2(), 0);
  EXPECT_EQ(published(), Status{});
  net::stop_network();  // closes the socket
}

}  // namespace
}  // namespace v2test
