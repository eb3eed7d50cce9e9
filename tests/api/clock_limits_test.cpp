// The clock limits kvda_init derives from the rack version and the modules found, the per-slot
// divisors and rates, and what a version-3 controller is told (module classes in register
// block 9, decimation words of command block 8, the rack configuration).
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "api/init_test_helpers.h"
#include "sim_fixture.h"

using namespace kvda::test;
using kvda::sim::RackConfig;

namespace {

// Expected state of one occupied slot right after kvda_init. The flags are compared as a whole, so
// 0x192 covers the decimation bit 0x100 together with model 17's own 0x92.
struct SlotExpect {
  int slot;
  int min_divisor;
  // Compared exactly, so the rows divide the 48 MHz base by the divisor and then by 16: 48000000 /
  // 192 / 16 = 15625.
  double sample_rate;  // with the default channel count of 16
  int flags;
};

// The rows below fill this by position, so a field inserted in the middle shifts their values.
// With v3 false, block9, the three words and rack_config_command are not looked at and hold zeros.
struct ClockCase {
  const char *name;
  RackConfig cfg;
  int clock_divisor, min_clkdiv, max_clkdiv;
  std::vector<SlotExpect> slots;
  bool v3;  // the controller is configured: block 9, command block 8, rack configuration
  // One word per slot, empty ones included: in these cases 2 for model 17, 1 for model 10a, 0 for
  // model 10 and 3 for an empty slot.
  std::array<uint16_t, 8> block9;
  uint16_t word2, word3, word4;
  // The low bits name the occupied slots: slots 0 and 5 give 0x21, hence 0x50021.
  uint32_t rack_config_command;  // as on the wire
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in ClockCase's
// namespace; without it a failure would print the struct's raw bytes.
void PrintTo(const ClockCase &c, std::ostream *os) {
  *os << c.name;
}

class ClockLimits : public SimRackTest, public ::testing::WithParamInterface<ClockCase> {
 protected:
  RackConfig rack_config() override { return GetParam().cfg; }
};

// Searches the whole request log, as the first payload byte of a register write is the block
// number. The empty check keeps payload[0] in bounds.
bool wrote_block(const kvda::sim::Rack &rack, int block) {
  for (const kvda::sim::Request &r : rack.requests()) {
    if (r.command == kRegisterWrite && !r.payload.empty() && r.payload[0] == block) return true;
  }
  return false;
}

// Matches the complete value, so 0x50001 does not pass for 0x50003 and a wrong slot mask is
// noticed.
bool sent_command(const kvda::sim::Rack &rack, uint32_t command) {
  for (const kvda::sim::Request &r : rack.requests()) {
    if (r.command == command) return true;
  }
  return false;
}

TEST_P(ClockLimits, FollowTheRackVersionAndTheModules) {
  const ClockCase &c = GetParam();
  ASSERT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;

  double base = 0;
  int lo = 0, hi = 0;
  EXPECT_EQ(kvda_get_clock(&base, &lo, &hi), c.clock_divisor);
  EXPECT_EQ(base, 48000000.0);
  EXPECT_EQ(lo, c.min_clkdiv);
  EXPECT_EQ(hi, c.max_clkdiv);
  for (const SlotExpect &s : c.slots) {
    SCOPED_TRACE("slot " + std::to_string(s.slot));
    EXPECT_EQ(kvdcfg[s.slot].min_divisor, s.min_divisor);
    EXPECT_EQ(kvdcfg[s.slot].sample_rate, s.sample_rate);
    EXPECT_EQ(kvdcfg[s.slot].flags, s.flags);
  }

  if (c.v3) {
    const auto block9 = rack().register_block(9);
    for (int s = 0; s < 8; ++s)
      EXPECT_EQ(block9[s], c.block9[s]) << "block 9 word " << s;
    const auto cmd = rack().register_block(8);
    EXPECT_EQ(cmd[2], c.word2);
    EXPECT_EQ(cmd[3], c.word3);
    EXPECT_EQ(cmd[4], c.word4);
    EXPECT_TRUE(sent_command(rack(), c.rack_config_command));
  } else {
    EXPECT_FALSE(wrote_block(rack(), 9));
    // The configuration commands expected of version 3 carry bit 0x40000, so an older rack must
    // see no request with that bit set.
    for (const kvda::sim::Request &r : rack().requests()) {
      EXPECT_EQ(r.command & 0x40000, 0u) << std::hex << r.command;
    }
  }
  kvda_close();
}

// Words 2 and 3 follow the record flags, one bit per slot: 0x100 sets the bit in word 2 and 0x10
// the one in word 3. Model 17 with model 10 has flags 0x192 and 0x100, hence 0x0003 and 0x0001.
// The same model 10a gets divisor 384, 192 or 96 on rack versions 1, 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    All, ClockLimits,
    ::testing::Values(
        ClockCase{"Version1",
                  rack_with(1, {{0, module_slot(10, 1, "A")}, {3, module_slot(17, 0, "B")}}),
                  384,
                  384,
                  384,
                  {{0, 384, 48000000.0 / 384 / 16, 0x11}, {3, 384, 48000000.0 / 384 / 16, 0x92}},
                  false,
                  {},
                  0,
                  0,
                  0,
                  0},
        ClockCase{"Version2",
                  rack_with(2, {{0, module_slot(10, 1, "A")}, {1, module_slot(85, 0, "B")}}),
                  192,
                  192,
                  16383,
                  {{0, 192, 15625.0, 0x11}, {1, 192, 15625.0, 0x00}},
                  false,
                  {},
                  0,
                  0,
                  0,
                  0},
        // The fastest module sets the clock; the lower bound is twice it, because the slowest
        // module's divisor is more than twice as large; both modules are decimated.
        ClockCase{"Version3Model17WithModel10",
                  rack_with(3, {{0, module_slot(17, 0, "A")}, {1, module_slot(10, 0, "B")}}),
                  48,
                  96,
                  16383,
                  {{0, 96, 31250.0, 0x192}, {1, 192, 15625.0, 0x100}},
                  true,
                  {2, 0, 3, 3, 3, 3, 3, 3},
                  0x0003,
                  0x0001,
                  1u << 0,
                  0x50003},
        ClockCase{"Version3Models10aOnly",
                  rack_with(3, {{0, module_slot(10, 1, "A")}, {5, module_slot(10, 1, "B")}}),
                  96,
                  96,
                  16383,
                  {{0, 96, 31250.0, 0x11}, {5, 96, 31250.0, 0x11}},
                  true,
                  {1, 3, 3, 3, 3, 1, 3, 3},
                  0,
                  0x0021,
                  0,
                  0x50021}),
    [](const ::testing::TestParamInfo<ClockCase> &info) { return info.param.name; });

}  // namespace
