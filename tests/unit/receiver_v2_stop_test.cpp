// Ending the version-2 receiver: it stops whether it waits in a receive or works through a
// stream, and once do_quit is set a datagram it reads publishes nothing.
#include <atomic>
#include <chrono>
#include <thread>

#include "network/receiver_v2.h"
#include "platform/platform.h"
#include "receiver_v2_fixture.h"

namespace v2test {
namespace {

using Clock = std::chrono::steady_clock;

// The stop is expected within one 10 ms receive time-out; the bound here only tells a stop
// from a hang on a loaded machine. The measured time is recorded with the test's output.
constexpr int kStopBoundMs = 1000;

long stop_and_time_ms() {
  const auto t0 = Clock::now();
  kvda::net::stop_network();
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count() / 1000);
}

TEST_F(V2Receiver, StopsPromptlyWhileWaitingInAReceive) {
  start();
  send(preamble());
  ASSERT_TRUE(wait_for([] { return published().packets == 1; }));
  const long ms = stop_and_time_ms();
  RecordProperty("stop_ms", static_cast<int>(ms));
  EXPECT_LT(ms, kStopBoundMs);
}

struct FloodCase {
  const char *name;
  bool service;
  bool end_markers;  // false: one endless overlong frame, no end marker ever
};
void PrintTo(const FloodCase &c, std::ostream *os) {
  *os << c.name;
}

class V2StopWhileBusy : public V2Receiver, public ::testing::WithParamInterface<FloodCase> {};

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
      send_raw(datagram);
      if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const bool busy = wait_for([] { return published().packets > 20; });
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

TEST_F(V2Receiver, DatagramReadAfterQuitPublishesNothing) {
  start();
  send(cat({preamble(), frame(1)}));  // complete, but published only with the next header
  ASSERT_TRUE(wait_for([] { return published().packets == 1; }));
  kvda::net::do_quit.store(1);
  send({header(2, 0)});
  kvda::net::stop_network();
  Status s;
  s.packets = 1;
  EXPECT_EQ(published(), s);
}

TEST_F(V2Receiver, ListenerReturnsZeroWhenQuitEndsItInsideARead) {
  const int s = bound_udp(kRackIp);
  ASSERT_GE(s, 0);
  kvda::net::msock = s;
  ASSERT_EQ(kvda::platform::set_recv_timeout(s, 10), 0);
  kvda::net::do_quit.store(1);
  EXPECT_EQ(kvda::net::udp_listener_v2(), 0);
  EXPECT_EQ(published(), Status{});
}

}  // namespace
}  // namespace v2test
