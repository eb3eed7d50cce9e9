// kvda_init's overall bound against a simulated rack that answers every request slowly, each
// reply well within the bound on one reply: the initialisation gives up at the overall bound,
// says so, and leaves nothing behind; a rack only a little slow, or an init callback that takes
// its time, still initialises.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kvda.h"
#include "kvda_ctrl/ctrl_api.h"
#include "support/sim_fixture.h"

namespace {

namespace sim = kvda::sim;
using Clock = std::chrono::steady_clock;

constexpr int kBoundMs = 600;
constexpr int kSamples = 1 << 20;

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class InitDeadline : public kvda::test::SimRackTest {
 protected:
  void SetUp() override {
    SimRackTest::SetUp();
    kvda::ctrl::set_init_deadline_ms(kBoundMs);
  }
  void TearDown() override {
    kvda_close();
    kvda_set_init_callback(nullptr);
    SimRackTest::TearDown();
  }
  // Every EEPROM read (one per slot, and the image reads) answered after `ms`.
  void slow_eeprom_reads(int ms) {
    rack().faults([ms](sim::Faults &f) {
      for (int slot = 0; slot < 8; ++slot)
        f.delay_reply_ms[96 + static_cast<std::uint32_t>(slot)] = ms;
    });
  }
};

TEST_F(InitDeadline, RackSlowInEveryReplyFailsAtTheOverallBound) {
  slow_eeprom_reads(150);  // eight slots alone take 1.2 s
  const auto t0 = Clock::now();
  EXPECT_EQ(kvda_init(kSamples, address().c_str()), nullptr);
  const long took = elapsed_ms(t0);
  EXPECT_GE(took, kBoundMs - 50);
  EXPECT_LT(took, kBoundMs + 400);
  const std::string m = kvda_message;
  EXPECT_TRUE(ends_with(m, "\nRack too slow: kvda_init gave up after 1 s")) << m;
  EXPECT_EQ(m.rfind("Device: RT_RACK_v3.", 0), 0u) << m;
  // Nothing left open: a second init against a prompt rack works.
  rack().faults([](sim::Faults &f) { f.delay_reply_ms.clear(); });
  EXPECT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
}

TEST_F(InitDeadline, RackALittleSlowStillInitialises) {
  rack().faults([](sim::Faults &f) { f.delay_reply_ms[96] = 200; });
  EXPECT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
}

void slow_callback() {
  std::this_thread::sleep_for(std::chrono::milliseconds(kBoundMs + 200));
}

TEST_F(InitDeadline, TheInitCallbacksTimeIsNotCounted) {
  kvda_set_init_callback(slow_callback);
  EXPECT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
}

}  // namespace
