// Tolerant real-time check: a version-3 rack with eight streaming slots at divisor 48 sends
// 48 MHz / 48 / 64 = 15625 packets per second, measured over two seconds (within 5 %; in
// sanitizer builds only never faster).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "stream_client.h"

namespace kvda::sim {
namespace {

class StreamRateTest : public simtest::StreamTest {
 protected:
  RackConfig rack_config() override {
    RackConfig cfg = RackConfig::default_rack();
    for (int s = 0; s < 8; ++s) {
      cfg.slots[s].kind = SlotKind::module;
      cfg.slots[s].type = 17;
      cfg.slots[s].serial = "RATE-" + std::to_string(s);
    }
    return cfg;
  }
};

TEST_F(StreamRateTest, DivisorFortyEightEightSlots) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> d;
    while (!done.load()) {
      if (rx.receive(&d, 20) && d.size() == 10 + 128 * 10) received.fetch_add(1);
    }
  });
  run(48);
  ASSERT_TRUE(rack().wait_for([&] { return rack().counters().packets_sent > 1000; }, 2000));
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t p0 = rack().counters().packets_sent;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t p1 = rack().counters().packets_sent;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  reader.join();
  const double rate = (p1 - p0) / seconds;
  RecordProperty("packets_per_second", static_cast<int>(rate));
  RecordProperty("received", static_cast<int>(received.load()));
  // Pacing never runs ahead of real time. Instrumented (sanitizer) builds may fall behind it, so
  // there only the upper bound holds.
  EXPECT_LT(rate, 15625.0 * 1.05);
#ifndef KVDA_SIM_SANITIZED
  EXPECT_GT(rate, 15625.0 * 0.95);
#endif
  EXPECT_GT(received.load(), 0u);
}

}  // namespace
}  // namespace kvda::sim
