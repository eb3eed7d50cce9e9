// kvda_start and kvda_stop against the simulated rack: the one-word command block writes, the
// requests a repeated call saves, the wait for a stopped stream to go quiet, a rack that keeps
// streaming after the stop, and failed writes that leave the state as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/initialised_rack.h"

using namespace kvda::test;
using kvda::sim::RackConfig;

namespace {

constexpr int kDivisor = 960;  // 50000 frames/s: a packet every 1.3 ms, light on the machine

using Clock = std::chrono::steady_clock;

// Command-block writes of one word (start and stop), as payloads.
std::vector<std::vector<std::uint8_t>> run_bit_writes(const kvda::sim::Rack &rack) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto &r : rack.requests()) {
    if (r.command == kRegisterWrite && r.payload.size() == 3 && r.payload[0] == 8) {
      out.push_back(r.payload);
    }
  }
  return out;
}

class StartStop : public InitialisedRack {
 protected:
  RackConfig rack_config() override { return rack_with(3, {{0, module_slot(10, 1, "S10A")}}); }
  void SetUp() override {
    InitialisedRack::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(kvda_set_clock_divisor(kDivisor), 0);
    rack().clear_requests();
  }
  void TearDown() override {
    rack().faults([](kvda::sim::Faults &f) { f = kvda::sim::Faults(); });
    InitialisedRack::TearDown();
  }
  bool frames_arrive(int within_ms = 3000) {
    const int before = kvda_get_frame_count();
    return rack().wait_for([&] { return kvda_get_frame_count() != before; }, within_ms);
  }
};

TEST_F(StartStop, EachSendsOneWordAndARepeatSendsNothing) {
  std::strcpy(kvda_message, "old text");
  ASSERT_EQ(kvda_start(), 0);
  EXPECT_STREQ(kvda_message, "");
  ASSERT_EQ(kvda_start(), 0);
  ASSERT_EQ(kvda_stop(), 0) << kvda_message;
  ASSERT_EQ(kvda_stop(), 0);

  const std::vector<std::vector<std::uint8_t>> expected = {
      {8, 0x83, 0xC0},  // 960 with the run bit
      {8, 0x03, 0xC0},
  };
  EXPECT_EQ(run_bit_writes(rack()), expected);
  EXPECT_EQ(rack().requests().size(), 2u);
}

TEST_F(StartStop, StreamFillsTheRingUntilTheStopHasSettled) {
  ASSERT_EQ(kvda_start(), 0);
  ASSERT_TRUE(frames_arrive());
  EXPECT_NE(kvda_get_buffer_ptr(), 0);

  const auto t0 = Clock::now();
  ASSERT_EQ(kvda_stop(), 0) << kvda_message;
  EXPECT_GE(elapsed_ms(t0), 100);  // ten quiet polls of 10 ms at the least
  EXPECT_FALSE(rack().counters().running);
  const int settled = kvda_get_frame_count();
  EXPECT_FALSE(frames_arrive(200));
  EXPECT_EQ(kvda_get_frame_count(), settled);
}

TEST_F(StartStop, RackThatKeepsStreamingCannotBeStopped) {
  rack().faults([](kvda::sim::Faults &f) { f.ignore_stop = true; });
  ASSERT_EQ(kvda_start(), 0);
  ASSERT_TRUE(frames_arrive());

  const auto t0 = Clock::now();
  EXPECT_EQ(kvda_stop(), -4);
  EXPECT_GE(elapsed_ms(t0), 500);  // fifty polls of 10 ms
  EXPECT_STREQ(kvda_message, "Cannot stop data stream");
  // Still counted as running: the divisor stays fixed and the next stop tries again.
  EXPECT_EQ(kvda_set_clock_divisor(480), -1);
  rack().faults([](kvda::sim::Faults &f) { f.ignore_stop = false; });
  ASSERT_EQ(kvda_stop(), 0) << kvda_message;
  EXPECT_EQ(run_bit_writes(rack()).size(), 3u);  // start, stop, stop again
}

TEST_F(StartStop, FailedWritesLeaveTheStateAsItWas) {
  rack().faults([](kvda::sim::Faults &f) { f.status_code[kRegisterWrite] = -5; });
  EXPECT_EQ(kvda_start(), -5);
  EXPECT_STREQ(kvda_message, "");
  rack().faults([](kvda::sim::Faults &f) { f.status_code.clear(); });
  ASSERT_EQ(kvda_start(), 0);  // still stopped, so the start is sent again

  rack().faults([](kvda::sim::Faults &f) { f.status_code[kRegisterWrite] = -7; });
  EXPECT_EQ(kvda_stop(), -7);
  rack().faults([](kvda::sim::Faults &f) { f.status_code.clear(); });
  ASSERT_EQ(kvda_stop(), 0) << kvda_message;  // still running, so the stop is sent again
  EXPECT_EQ(run_bit_writes(rack()).size(), 4u);
}

class StartStopAcrossInit : public SimRackTest {
 protected:
  RackConfig rack_config() override { return rack_with(3, {{0, module_slot(10, 1, "S10A")}}); }
};

TEST_F(StartStopAcrossInit, OnlyTheFirstInitOfTheProcessSendsAStop) {
  ASSERT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
  const std::vector<std::vector<std::uint8_t>> first_stop = {{8, 0, 0}};  // no divisor yet
  EXPECT_EQ(run_bit_writes(rack()), first_stop);
  ASSERT_EQ(kvda_start(), 0);
  kvda_close();  // stops: the rack is left at rest

  rack().clear_requests();
  ASSERT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
  EXPECT_TRUE(run_bit_writes(rack()).empty());
  kvda_close();
}

TEST(StartStopBeforeInit, IsRefused) {
  EXPECT_EQ(kvda_start(), -1);
  EXPECT_STREQ(kvda_message, "Not initialized");
  kvda_message[0] = '\0';
  EXPECT_EQ(kvda_stop(), -1);
  EXPECT_STREQ(kvda_message, "Not initialized");
}

}  // namespace
