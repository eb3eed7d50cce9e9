// kvda_update against the simulated rack: the slot register frames the rack receives at
// initialisation and after edits, and the calibration table that a two-table module switches
// to with more than 16 active channels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "api/initialised_rack.h"
#include "support/frame_words.h"

using namespace kvda::test;
using kvda::sim::RackConfig;

namespace {

// Slot 0 model 10, 1 model 17, 2 model 85a, 3 model 34, 4 model 10b (interleaved), 5 empty,
// 6 model 10c (two calibration tables), 7 model 12.
RackConfig frame_rack() {
  // The second module_slot argument picks the variant: 0 for the plain model, 1 for a, 2 for b, 3
  // for c.
  return rack_with(3, {{0, module_slot(10, 0, "F10")},
                       {1, module_slot(17, 0, "F17")},
                       {2, module_slot(85, 1, "F85")},
                       {3, module_slot(34, 0, "F34")},
                       {4, module_slot(10, 2, "F10B")},
                       {6, module_slot(10, 3, "F10C")},
                       {7, module_slot(12, 0, "F12")}});
}

class UpdateFrames : public InitialisedRack {
 protected:
  RackConfig rack_config() override { return frame_rack(); }
  bool clear_init_requests() const override { return false; }  // the init's frames are looked at
};

// Compares all 32 words of a 65-byte frame with a pattern that repeats, so a 4-word period is
// matched eight times and a 16-word one twice. The size check comes first because a failed ASSERT
// leaves this helper before any word is read; the calling test carries on.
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
  // Words do not follow channel order from 0. For model 17 the sequence starts at 4 and wraps:
  // word 11 is 0x000F and word 12 is 0x0000. The model 85 sequence starts at 3 in the same way.
  const Expected expected[] = {
      {0, frame_words::kModel10Sixteen},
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

// One edit of a slot's public record, with the repeating word pattern the rack must hold once
// kvda_update has sent it.
struct EditCase {
  const char *name;
  int slot;
  std::function<void(kvda_slot_t &)> edit;
  std::vector<std::uint16_t> period;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const EditCase &c, std::ostream *os) {
  *os << c.name;
}

// The balance case shows how a model 85 word is put together: setting aux of channel 3 to 0x20
// turns word 0 from 0x7F03 into 0x2003 and leaves the other fifteen words alone. The high byte is
// therefore the aux value and the low digit the channel.
const EditCase kEdits[] = {
    {"Model10ThirtyTwoChannels", 0, [](kvda_slot_t &r) { r.num_channels = 32; },
     frame_words::kModel10ThirtyTwo},
    {"Model17RangeOne", 1,
     [](kvda_slot_t &r) {
       for (int c = 0; c < 16; ++c)
         r.channel[c].range = 1;
     },
     frame_words::kModel17RangeOne},
    {"Model85RangeTwo", 2,
     [](kvda_slot_t &r) {
       for (int c = 0; c < 16; ++c)
         r.channel[c].range = 2;
     },
     frame_words::kModel85RangeTwo},
    {"Model85OneBalanceSetting",
     2,
     [](kvda_slot_t &r) { r.channel[3].aux = 0x20; },
     {0x2003, 0x7F04, 0x7F05, 0x7F06, 0x7F07, 0x7F08, 0x7F09, 0x7F0A, 0x7F0B, 0x7F0C, 0x7F0D,
      0x7F0E, 0x7F0F, 0x7F00, 0x7F01, 0x7F02}},
    {"Model34RangeCodes", 3,
     [](kvda_slot_t &r) {
       for (int c = 0; c < 4; ++c)
         r.channel[c].range = static_cast<std::uint8_t>(c);
     },
     frame_words::kModel34RangeCodes},
    {"InterleavedThirtyTwoChannels", 4, [](kvda_slot_t &r) { r.num_channels = 32; },
     frame_words::kInterleavedThirtyTwo},
    {"Model12OptionInEveryWord", 7,
     [](kvda_slot_t &r) {
       r.channel[0].aux = 5;
       for (int c = 0; c < 8; ++c)
         r.channel[c].range = 1;
     },
     frame_words::kModel12OptionFive},
};

class UpdateEdits : public UpdateFrames, public ::testing::WithParamInterface<EditCase> {};

TEST_P(UpdateEdits, ReachTheRackAsOneFrame) {
  const EditCase &c = GetParam();
  // This fixture keeps the requests made during initialisation, so they have to be dropped here
  // for the count of exactly one to hold.
  rack().clear_requests();
  c.edit(kvdcfg[c.slot]);
  ASSERT_EQ(kvda_update(c.slot), 0) << kvda_message;

  const auto log = rack().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].command, kRegisterWrite);
  EXPECT_EQ(log[0].length, 65);
  // The slot number doubles as the register block number, which is why the block can be read back
  // below with the same index.
  EXPECT_EQ(log[0].payload[0], c.slot);
  expect_words(log[0].payload, c.period, c.name);
  const auto block = rack().register_block(c.slot);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(block[i], c.period[i % c.period.size()]) << i;
}

INSTANTIATE_TEST_SUITE_P(Slots, UpdateEdits, ::testing::ValuesIn(kEdits),
                         [](const ::testing::TestParamInfo<EditCase> &info) {
                           // The name becomes part of the test's name, so each entry of kEdits
                           // needs a unique one made of letters and digits.
                           return std::string(info.param.name);
                         });

// Little-endian binary32 at a byte offset of a slot's EEPROM memory.
float eeprom_float(const std::vector<std::uint8_t> &mem, std::size_t offset) {
  // Each byte is widened before its shift; a plain uint8_t would promote to signed int, and a
  // value of 0x80 or more shifted by 24 would not fit. Building the value this way also makes it
  // independent of the host's byte order.
  const std::uint32_t bits = std::uint32_t(mem[offset]) | std::uint32_t(mem[offset + 1]) << 8 |
                             std::uint32_t(mem[offset + 2]) << 16 |
                             std::uint32_t(mem[offset + 3]) << 24;
  float f;
  // Copying the bits avoids reading an integer through a float pointer, which the aliasing rules
  // forbid.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

TEST_F(UpdateFrames, TwoTableModuleUsesItsSecondTableAboveSixteenChannels) {
  constexpr int kSlot = 6;  // model 10c: 4 ranges x 32 channels per table
  const auto mem = rack().eeprom(kSlot);
  // Viewed as bytes so that the distance between the tables can be checked in bytes.
  auto *first = reinterpret_cast<std::uint8_t *>(kvdcfg[kSlot].calibration);
  ASSERT_NE(first, nullptr);

  kvdcfg[kSlot].num_channels = 32;
  ASSERT_EQ(kvda_update(kSlot), 0) << kvda_message;
  // A scale and offset pair takes 8 bytes, so one table spans 8 * 4 * 32 = 1024 bytes and the
  // second follows directly.
  EXPECT_EQ(reinterpret_cast<std::uint8_t *>(kvdcfg[kSlot].calibration), first + 8 * 4 * 32);
  // Channel 5, range 2 now comes from the module's second table.
  const std::size_t second = 16 + 8 * 4 * 32;
  // Pairs are ordered by channel, then range: channel 5, range 2 is pair 5 * 4 + 2 = 22, or 176
  // bytes into the table. With the second table at 16 + 1024 = 1040, scale is read at 1216 and
  // offset at 1220.
  const kvda_calibration_t p = pair_of(kSlot, 5, 2);
  EXPECT_EQ(p.scale, eeprom_float(mem, second + 8 * (5 * 4 + 2)));
  EXPECT_EQ(p.offset, eeprom_float(mem, second + 8 * (5 * 4 + 2) + 4));
  // The shadow moved with it: an untouched record is still accepted without a write.
  rack().clear_requests();
  EXPECT_EQ(kvda_update(kSlot), 0);
  EXPECT_TRUE(rack().requests().empty());

  // The switch works in both directions: going back to 16 channels must restore the original
  // pointer.
  kvdcfg[kSlot].num_channels = 16;
  ASSERT_EQ(kvda_update(kSlot), 0) << kvda_message;
  EXPECT_EQ(reinterpret_cast<std::uint8_t *>(kvdcfg[kSlot].calibration), first);
}

TEST_F(UpdateFrames, SingleTableModuleKeepsItsCalibrationPointer) {
  kvda_calibration_t *before = kvdcfg[0].calibration;
  // The same step from 16 to 32 channels as in the two-table test, but on the plain model 10, so
  // the count alone must not move the pointer.
  kvdcfg[0].num_channels = 32;
  ASSERT_EQ(kvda_update(0), 0) << kvda_message;
  EXPECT_EQ(kvdcfg[0].calibration, before);
}

}  // namespace
