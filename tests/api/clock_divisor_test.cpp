// The sampling clock as an application sets it: the bounds kvda_set_clock_divisor enforces, the
// sample rates and decimation flags it leaves in the records, the command register block a
// version-3 controller receives, and the older racks that get the divisor with the next start.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "api/initialised_rack.h"

using namespace kvda::test;
using kvda::sim::RackConfig;

namespace {

class ClockRack : public InitialisedRack {
 protected:
  int clock() { return kvda_get_clock(nullptr, nullptr, nullptr); }
};

// Model 17 (divisor 48, class 2) in slot 0 and model 10a (divisor 96, class 1) in slot 1: the
// clock starts at 48 with slot 1 decimated.
class FastRack : public ClockRack {
 protected:
  RackConfig rack_config() override {
    return rack_with(3, {{0, module_slot(17, 0, "C17")}, {1, module_slot(10, 1, "C10A")}});
  }
};

TEST_F(FastRack, ClockStartsAtTheFastestModule) {
  double base = 0;
  int lo = 0, hi = 0;
  EXPECT_EQ(kvda_get_clock(&base, &lo, &hi), 48);
  EXPECT_EQ(base, 48000000.0);
  EXPECT_EQ(lo, 48);
  EXPECT_EQ(hi, 16383);
  EXPECT_EQ(kvdcfg[0].sample_rate, 48000000.0 / 48 / 16);
  EXPECT_EQ(kvdcfg[1].sample_rate, 48000000.0 / 96 / 16);
  EXPECT_EQ(kvdcfg[0].flags & 0x100, 0);
  EXPECT_EQ(kvdcfg[1].flags & 0x100, 0x100);
  const auto block = rack().register_block(8);
  EXPECT_EQ(block[0], 48);
  EXPECT_EQ(block[2], 0x02);  // slot 1 decimated
  EXPECT_EQ(block[3], 0x03);  // both modules have flags bit 0x10
  EXPECT_EQ(block[4], 1 << 1);
}

TEST_F(FastRack, OutOfBoundsAndUnchangedDivisorsSendNothing) {
  struct Case {
    int divisor;
    int result;
  };
  const Case cases[] = {
      {47, 48},
      {-5, 48},
      {0, 48},
      {48, 0},
      {20000, 16383},
      {16384, 16383},
      // Above 65535 the whole value counts, so 65584 is not taken for 48.
      {65584, 16383},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kvda_set_clock_divisor(c.divisor), c.result) << c.divisor;
    EXPECT_EQ(clock(), 48) << c.divisor;
  }
  EXPECT_TRUE(rack().requests().empty());
}

TEST_F(FastRack, NewDivisorRecomputesEverySlotAndWritesTheCommandBlock) {
  ASSERT_EQ(kvda_set_clock_divisor(96), 0);
  EXPECT_EQ(clock(), 96);
  EXPECT_EQ(kvdcfg[0].sample_rate, 31250.0);
  EXPECT_EQ(kvdcfg[1].sample_rate, 31250.0);
  EXPECT_EQ(kvdcfg[1].flags & 0x100, 0);  // no longer decimated

  const auto log = rack().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].command, kRegisterWrite);
  const std::vector<std::uint8_t> payload = {8, 0x00, 0x60, 0, 0, 0, 0, 0, 0x03, 0, 0};
  EXPECT_EQ(log[0].payload, payload);

  // The shadow holds the new rates, so the records still count as unchanged.
  rack().clear_requests();
  EXPECT_EQ(kvda_update(0), 0);
  EXPECT_EQ(kvda_update(1), 0);
  EXPECT_TRUE(rack().requests().empty());
}

TEST_F(FastRack, DivisorIsFixedWhileRunning) {
  ASSERT_EQ(kvda_start(), 0) << kvda_message;
  EXPECT_EQ(kvda_set_clock_divisor(200), -1);
  EXPECT_STREQ(kvda_message, "Cannot change clock divisor while running");
  EXPECT_EQ(clock(), 48);
  ASSERT_EQ(kvda_stop(), 0) << kvda_message;
  EXPECT_EQ(kvda_set_clock_divisor(200), 0);
}

TEST_F(FastRack, FailedWriteLeavesTheNewDivisorInTheRecords) {
  rack().faults([](kvda::sim::Faults &f) { f.status_code[kRegisterWrite] = -5; });
  EXPECT_EQ(kvda_set_clock_divisor(200), -5);
  EXPECT_EQ(clock(), 200);
  EXPECT_EQ(kvdcfg[0].sample_rate, 48000000.0 / 200 / 16);
}

// Model 10a (divisor 96, class 1) in slot 0 and model 10 (divisor 192, class 0) in slot 3.
class MixedRack : public ClockRack {
 protected:
  RackConfig rack_config() override {
    return rack_with(3, {{0, module_slot(10, 1, "M10A")}, {3, module_slot(10, 0, "M10")}});
  }
};

TEST_F(MixedRack, SlowerModuleIsDecimatedOnlyBelowItsDivisor) {
  struct Case {
    int divisor;
    int result;
    double rate0, rate3;
    std::uint16_t flag3, word2, word4;
  };
  const Case cases[] = {
      {192, 0, 15625.0, 15625.0, 0, 0, 0},
      {96, 0, 31250.0, 15625.0, 0x100, 1 << 3, 1 << 0},
      {1000, 0, 3000.0, 3000.0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(kvda_set_clock_divisor(c.divisor), c.result) << c.divisor;
    EXPECT_EQ(kvdcfg[0].sample_rate, c.rate0) << c.divisor;
    EXPECT_EQ(kvdcfg[3].sample_rate, c.rate3) << c.divisor;
    EXPECT_EQ(kvdcfg[0].flags & 0x100, 0) << c.divisor;
    EXPECT_EQ(kvdcfg[3].flags & 0x100, c.flag3) << c.divisor;
    const auto block = rack().register_block(8);
    EXPECT_EQ(block[0], c.divisor);
    EXPECT_EQ(block[2], c.word2) << c.divisor;
    EXPECT_EQ(block[4], c.word4) << c.divisor;
  }
}

// A version-2 rack: no command block of its own; the divisor rides on the start command.
class OlderRack : public ClockRack {
 protected:
  RackConfig rack_config() override { return rack_with(2, {{0, module_slot(10, 1, "O10A")}}); }
};

TEST_F(OlderRack, DivisorChangeWritesNothingUntilTheNextStart) {
  ASSERT_EQ(clock(), 192);
  ASSERT_EQ(kvda_set_clock_divisor(384), 0);
  EXPECT_EQ(kvdcfg[0].sample_rate, 7812.5);
  EXPECT_EQ(kvdcfg[0].flags & 0x100, 0);
  EXPECT_TRUE(rack().requests().empty());

  ASSERT_EQ(kvda_start(), 0) << kvda_message;
  const auto log = rack().requests();
  ASSERT_EQ(log.size(), 1u);
  const std::vector<std::uint8_t> start = {8, 0x81, 0x80};  // 384 with the run bit
  EXPECT_EQ(log[0].payload, start);
}

TEST(ClockBeforeInit, DivisorIsRefusedAndTheClockReadsZero) {
  EXPECT_EQ(kvda_set_clock_divisor(96), -1);
  EXPECT_STREQ(kvda_message, "Cannot change clock divisor while running");
  double base = 0;
  int lo = -1, hi = -1;
  EXPECT_EQ(kvda_get_clock(&base, &lo, &hi), 0);
  EXPECT_EQ(base, 48000000.0);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 0);
}

}  // namespace
