// kvda_update's refusals as an application meets them on a live rack: each text, the record put
// back to what the rack holds, and nothing sent; plus the edits that are accepted without a
// frame, the slot that is empty, and a write the rack fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "api/initialised_rack.h"

using namespace kvda::test;
using kvda::sim::RackConfig;

namespace {

// Slot 0 model 10 (32 channels, 16 active, 4 ranges), slot 1 model 85a (16 channels), rest empty.
class UpdateRefusals : public InitialisedRack {
 protected:
  RackConfig rack_config() override {
    return rack_with(3, {{0, module_slot(10, 0, "R10")}, {1, module_slot(85, 1, "R85")}});
  }
};

struct RefusalCase {
  const char *name;
  int slot;
  std::function<void(kvda_slot_t &)> edit;
  const char *text;
};

void PrintTo(const RefusalCase &c, std::ostream *os) {
  *os << c.name;
}

kvda_calibration_t foreign_pairs[4];
const char *const kReadOnly = "Attempt to write read-only fields";
const char *const kBadCount = "Invalid number of channels";

const RefusalCase kRefusals[] = {
    {"Serial", 0, [](kvda_slot_t &r) { r.serial[0] = 'Z'; }, kReadOnly},
    {"Flags", 0, [](kvda_slot_t &r) { r.flags ^= 0x40; }, kReadOnly},
    {"MinDivisor", 0, [](kvda_slot_t &r) { r.min_divisor = 48; }, kReadOnly},
    {"SampleRate", 0, [](kvda_slot_t &r) { r.sample_rate *= 2; }, kReadOnly},
    {"RangesPointer", 0, [](kvda_slot_t &r) { r.ranges = kvdcfg[1].ranges; }, kReadOnly},
    {"CalibrationPointer", 0, [](kvda_slot_t &r) { r.calibration = foreign_pairs; }, kReadOnly},
    {"ZeroChannels", 0, [](kvda_slot_t &r) { r.num_channels = 0; }, kBadCount},
    {"ThreeChannels", 0, [](kvda_slot_t &r) { r.num_channels = 3; }, kBadCount},
    {"OneAboveMaxChannels", 0, [](kvda_slot_t &r) { r.num_channels = 33; }, kBadCount},
    {"PowerOfTwoAboveMax", 1, [](kvda_slot_t &r) { r.num_channels = 32; }, kBadCount},
    {"RangeBeyondTheTable", 0, [](kvda_slot_t &r) { r.channel[2].range = 4; },
     "Channel 2: invalid range 4"},
    {"Model85SixthRange", 1, [](kvda_slot_t &r) { r.channel[15].range = 5; },
     "Channel 15: invalid range 5"},
};

class UpdateRefused : public UpdateRefusals, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UpdateRefused, RestoresTheRecordAndSendsNothing) {
  const RefusalCase &c = GetParam();
  const kvda_slot_t accepted = kvdcfg[c.slot];
  kvdcfg[c.slot].channel[0].range = 1;  // a valid edit of the same call is undone as well
  c.edit(kvdcfg[c.slot]);
  EXPECT_EQ(kvda_update(c.slot), -1);
  EXPECT_STREQ(kvda_message, c.text);
  EXPECT_EQ(std::memcmp(&kvdcfg[c.slot], &accepted, sizeof accepted), 0);
  EXPECT_TRUE(rack().requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Edits, UpdateRefused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(UpdateRefusals, ChannelCountIsFixedWhileRunningButRangesAreNot) {
  ASSERT_EQ(kvda_start(), 0) << kvda_message;
  // The receiver reads the records when it takes up the stream; edit only after that.
  ASSERT_TRUE(rack().wait_for([] { return kvda_get_frame_count() != 0; }, 3000));
  rack().clear_requests();
  kvdcfg[0].num_channels = 32;
  EXPECT_EQ(kvda_update(0), -1);
  EXPECT_STREQ(kvda_message, "Cannot change number of channels while running");
  EXPECT_EQ(kvdcfg[0].num_channels, 16);
  EXPECT_TRUE(rack().requests().empty());

  kvdcfg[0].channel[4].range = 3;
  EXPECT_EQ(kvda_update(0), 0) << kvda_message;
  const auto frames = slot_frames(rack(), 0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frame_word(frames[0], 1), (3 << 6) | 4);  // word 1 carries channel 4
}

TEST_F(UpdateRefusals, UnchangedRecordsAndEmptySlotsSendNothing) {
  EXPECT_EQ(kvda_update(0), 0);
  kvdcfg[0].channel[7].spare[1] = 0x99;  // never compared
  kvdcfg[0].channel[16].aux = 9;         // beyond the active channels
  EXPECT_EQ(kvda_update(0), 0);
  kvdcfg[5].num_channels = 3;  // an empty slot's record is neither checked nor written
  EXPECT_EQ(kvda_update(5), 0);
  EXPECT_EQ(kvdcfg[5].num_channels, 3);
  EXPECT_TRUE(rack().requests().empty());
}

TEST_F(UpdateRefusals, SlotOutsideTheRackIsRefused) {
  EXPECT_EQ(kvda_update(8), -1);
  EXPECT_STREQ(kvda_message, "Invalid slot number 8");
  EXPECT_EQ(kvda_update(-1), -1);
  EXPECT_STREQ(kvda_message, "Invalid slot number -1");
  EXPECT_TRUE(rack().requests().empty());
}

TEST_F(UpdateRefusals, InvalidValueLeftInAnUneditedChannelIsNotReported) {
  // Entries beyond the active channels travel with an accepted record unchecked ...
  kvdcfg[0].channel[20].range = 9;
  kvdcfg[0].channel[1].range = 2;
  ASSERT_EQ(kvda_update(0), 0) << kvda_message;
  // ... and are not checked once they become active either: only edits are validated.
  kvdcfg[0].num_channels = 32;
  ASSERT_EQ(kvda_update(0), 0) << kvda_message;
  const auto frames = slot_frames(rack(), 0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frame_word(frames[1], 17), (9 << 6) | 0x20 | 20);  // word 17 carries channel 20
}

TEST_F(UpdateRefusals, FailedWriteKeepsTheNewSettings) {
  rack().faults([](kvda::sim::Faults &f) { f.status_code[kRegisterWrite] = -5; });
  kvdcfg[0].channel[3].range = 2;
  EXPECT_EQ(kvda_update(0), -1);
  EXPECT_STREQ(kvda_message, "Slot 0, write error -5");
  EXPECT_EQ(kvdcfg[0].channel[3].range, 2);

  rack().faults([](kvda::sim::Faults &f) { f.status_code.clear(); });
  rack().clear_requests();
  EXPECT_EQ(kvda_update(0), 0);  // the shadow took the settings: nothing left to send
  EXPECT_TRUE(rack().requests().empty());
}

TEST(UpdateBeforeInit, IsRefused) {
  kvdcfg[0].type = 10;
  kvdcfg[0].num_channels = 3;
  EXPECT_EQ(kvda_update(0), -1);
  EXPECT_STREQ(kvda_message, "Not initialized");
  EXPECT_EQ(kvdcfg[0].num_channels, 3);
}

}  // namespace
