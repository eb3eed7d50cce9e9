// kvda_update against the simulated rack: the slot register frames the rack receives at
// initialisation and after edits, and the calibration table that a two-table module switches
// to with more than 16 active channels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "api/init_test_helpers.h"
#include "sim_fixture.h"

using namespace kvda::test;
using kvda::sim::RackConfig;

namespace {

constexpr std::uint32_t kRegisterWrite = 0x10042;

// Slot 0 model 10, 1 model 17, 2 model 85a, 3 model 34, 4 model 10b (interleaved), 5 empty,
// 6 model 10c (two calibration tables), 7 model 12.
RackConfig frame_rack() {
  return rack_with(3, {{0, module_slot(10, 0, "F10")},
                       {1, module_slot(17, 0, "F17")},
                       {2, module_slot(85, 1, "F85")},
                       {3, module_slot(34, 0, "F34")},
                       {4, module_slot(10, 2, "F10B")},
                       {6, module_slot(10, 3, "F10C")},
                       {7, module_slot(12, 0, "F12")}});
}

class UpdateFrames : public SimRackTest {
 protected:
  RackConfig rack_config() override { return frame_rack(); }
  void SetUp() override {
    SimRackTest::SetUp();
    ASSERT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
  }
  void TearDown() override {
    kvda_close();
    SimRackTest::TearDown();
  }
};

void expect_words(const std::vector<std::uint8_t> &frame, const std::vector<std::uint16_t> &period,
                  const char *what) {
  ASSERT_EQ(frame.size(), 65u) << what;
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(frame_word(frame, i), period[i % period.size()]) << what << ", word " << i;
  }
}

TEST_F(UpdateFrames, InitWritesOneFramePerOccupiedSlot) {
  struct Expected {
    int slot;
    std::vector<std::uint16_t> period;
  };
  const Expected expected[] = {
      {0,
       {0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D,
        0x000E, 0x000F, 0x0000, 0x0001, 0x0002}},
      {1,
       {0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E,
        0x000F, 0x0000, 0x0001, 0x0002, 0x0003}},
      {2,
       {0x7F03, 0x7F04, 0x7F05, 0x7F06, 0x7F07, 0x7F08, 0x7F09, 0x7F0A, 0x7F0B, 0x7F0C, 0x7F0D,
        0x7F0E, 0x7F0F, 0x7F00, 0x7F01, 0x7F02}},
      {3, {0x4010, 0x4020, 0x4030, 0x4000}},
  };
  for (const Expected &e : expected) {
    const auto frames = slot_frames(rack(), e.slot);
    ASSERT_EQ(frames.size(), 1u) << "slot " << e.slot;
    expect_words(frames[0], e.period, "init");
  }
  EXPECT_TRUE(slot_frames(rack(), 5).empty());
}

struct EditCase {
  const char *name;
  int slot;
  std::function<void(kvda_slot_t &)> edit;
  std::vector<std::uint16_t> period;
};

void PrintTo(const EditCase &c, std::ostream *os) {
  *os << c.name;
}

const EditCase kEdits[] = {
    {"Model10ThirtyTwoChannels",
     0,
     [](kvda_slot_t &r) { r.num_channels = 32; },
     {0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D,
      0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038,
      0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x0020, 0x0021, 0x0022}},
    {"Model17RangeOne",
     1,
     [](kvda_slot_t &r) {
       for (int c = 0; c < 16; ++c)
         r.channel[c].range = 1;
     },
     {0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E,
      0x002F, 0x0020, 0x0021, 0x0022, 0x0023}},
    {"Model85RangeTwo",
     2,
     [](kvda_slot_t &r) {
       for (int c = 0; c < 16; ++c)
         r.channel[c].range = 2;
     },
     {0x7F43, 0x7F44, 0x7F45, 0x7F46, 0x7F47, 0x7F48, 0x7F49, 0x7F4A, 0x7F4B, 0x7F4C, 0x7F4D,
      0x7F4E, 0x7F4F, 0x7F40, 0x7F41, 0x7F42}},
    {"Model85OneBalanceSetting",
     2,
     [](kvda_slot_t &r) { r.channel[3].aux = 0x20; },
     {0x2003, 0x7F04, 0x7F05, 0x7F06, 0x7F07, 0x7F08, 0x7F09, 0x7F0A, 0x7F0B, 0x7F0C, 0x7F0D,
      0x7F0E, 0x7F0F, 0x7F00, 0x7F01, 0x7F02}},
    {"Model34RangeCodes",
     3,
     [](kvda_slot_t &r) {
       for (int c = 0; c < 4; ++c)
         r.channel[c].range = static_cast<std::uint8_t>(c);
     },
     {0x4011, 0x4022, 0x4034, 0x4000}},
    {"InterleavedThirtyTwoChannels",
     4,
     [](kvda_slot_t &r) { r.num_channels = 32; },
     {0x0026, 0x0028, 0x002A, 0x002C, 0x002E, 0x0030, 0x0032, 0x0034, 0x0036, 0x0038, 0x003A,
      0x003C, 0x003E, 0x0021, 0x0023, 0x0025, 0x0027, 0x0029, 0x002B, 0x002D, 0x002F, 0x0031,
      0x0033, 0x0035, 0x0037, 0x0039, 0x003B, 0x003D, 0x003F, 0x0020, 0x0022, 0x0024}},
    {"Model12OptionInEveryWord",
     7,
     [](kvda_slot_t &r) {
       r.channel[0].aux = 5;
       for (int c = 0; c < 8; ++c)
         r.channel[c].range = 1;
     },
     {0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0068, 0x0069, 0x006A}},
};

class UpdateEdits : public UpdateFrames, public ::testing::WithParamInterface<EditCase> {};

TEST_P(UpdateEdits, ReachTheRackAsOneFrame) {
  const EditCase &c = GetParam();
  rack().clear_requests();
  c.edit(kvdcfg[c.slot]);
  ASSERT_EQ(kvda_update(c.slot), 0) << kvda_message;

  const auto log = rack().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].command, kRegisterWrite);
  EXPECT_EQ(log[0].length, 65);
  EXPECT_EQ(log[0].payload[0], c.slot);
  expect_words(log[0].payload, c.period, c.name);
  const auto block = rack().register_block(c.slot);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(block[i], c.period[i % c.period.size()]) << i;
}

INSTANTIATE_TEST_SUITE_P(Slots, UpdateEdits, ::testing::ValuesIn(kEdits),
                         [](const ::testing::TestParamInfo<EditCase> &info) {
                           return std::string(info.param.name);
                         });

// Little-endian binary32 at a byte offset of a slot's EEPROM memory.
float eeprom_float(const std::vector<std::uint8_t> &mem, std::size_t offset) {
  const std::uint32_t bits = std::uint32_t(mem[offset]) | std::uint32_t(mem[offset + 1]) << 8 |
                             std::uint32_t(mem[offset + 2]) << 16 |
                             std::uint32_t(mem[offset + 3]) << 24;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

TEST_F(UpdateFrames, TwoTableModuleUsesItsSecondTableAboveSixteenChannels) {
  constexpr int kSlot = 6;  // model 10c: 4 ranges x 32 channels per table
  const auto mem = rack().eeprom(kSlot);
  auto *first = reinterpret_cast<std::uint8_t *>(kvdcfg[kSlot].calibration);
  ASSERT_NE(first, nullptr);

  kvdcfg[kSlot].num_channels = 32;
  ASSERT_EQ(kvda_update(kSlot), 0) << kvda_message;
  EXPECT_EQ(reinterpret_cast<std::uint8_t *>(kvdcfg[kSlot].calibration), first + 8 * 4 * 32);
  // Channel 5, range 2 now comes from the module's second table.
  const std::size_t second = 16 + 8 * 4 * 32;
  const kvda_calibration_t p = pair_of(kSlot, 5, 2);
  EXPECT_EQ(p.scale, eeprom_float(mem, second + 8 * (5 * 4 + 2)));
  EXPECT_EQ(p.offset, eeprom_float(mem, second + 8 * (5 * 4 + 2) + 4));
  // The shadow moved with it: an untouched record is still accepted without a write.
  rack().clear_requests();
  EXPECT_EQ(kvda_update(kSlot), 0);
  EXPECT_TRUE(rack().requests().empty());

  kvdcfg[kSlot].num_channels = 16;
  ASSERT_EQ(kvda_update(kSlot), 0) << kvda_message;
  EXPECT_EQ(reinterpret_cast<std::uint8_t *>(kvdcfg[kSlot].calibration), first);
}

TEST_F(UpdateFrames, SingleTableModuleKeepsItsCalibrationPointer) {
  kvda_calibration_t *before = kvdcfg[0].calibration;
  kvdcfg[0].num_channels = 32;
  ASSERT_EQ(kvda_update(0), 0) << kvda_message;
  EXPECT_EQ(kvdcfg[0].calibration, before);
}

}  // namespace
