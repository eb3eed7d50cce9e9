// kvda_update's checks on a record set up by hand, without a rack: every refusal with its text
// and the restore from the shadow, what counts as a change, the recomputed sample rate and the
// calibration table choice. No control connection is open, so a record that gets as far as the
// write fails there with -1; one that returns 0 was therefore never sent.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kvda.h"
#include "kvda_ctrl/ctrl_state.h"
#include "kvda_ctrl/models.h"

namespace {

namespace ctrl = kvda::ctrl;

// Each test edits the live record of slot 2, calls kvda_update and compares the result with the
// shadow copy, which stands for the last accepted settings. The fixture makes both copies
// identical first, so a test's own edits are the sole differences. Return value and message
// together tell how far a call got: a refusal has its own text, a call with nothing to send
// returns 0, and one that passes the checks ends in the write error.
constexpr int kSlot = 2;
// Seeing this text proves that the record passed the checks and that a change was found.
const char *const kWriteFailed = "Slot 2, write error -1";

class UpdateChecks : public ::testing::Test {
 protected:
  // Loops over several cases call this again by hand, so that no case inherits the records, the
  // running flag or the message of the one before.
  void SetUp() override {
    ctrl::lifecycle = ctrl::Lifecycle::initialised;
    ctrl::kvda_started = 0;
    ctrl::clock_divisor = 96;
    std::memset(kvdcfg, 0, sizeof kvdcfg);
    kvda_slot_t rec = ctrl::vda10_default_cfg;  // model 10a: 32 channels, 16 active, 4 ranges
    rec.variant = 1;
    std::strcpy(rec.serial, "A1234");
    rec.flags = 0x11;
    rec.ranges = ctrl::vda10a_ranges;
    // 48 MHz / 96 / 16 channels = 31250, the rate that matches the divisor and channel count set
    // here; another value would not fit the record.
    rec.sample_rate = 48000000.0 / 96 / 16;
    rec.calibration = pairs_;
    // A non-zero range, the highest of the four, gives the restore checks something other than
    // zeros to preserve.
    rec.channel[5].range = 3;
    kvdcfg[kSlot] = rec;
    // Copying the whole table as bytes makes padding equal too, which the byte comparison in
    // restored() depends on.
    std::memcpy(ctrl::shadow_kvdcfg, kvdcfg, sizeof kvdcfg);
    // Clearing the text keeps a message left by an earlier call from satisfying a check.
    kvda_message[0] = '\0';
  }

  kvda_slot_t &rec() { return kvdcfg[kSlot]; }
  kvda_slot_t &shadow() { return ctrl::shadow_kvdcfg[kSlot]; }
  bool restored() { return std::memcmp(&rec(), &shadow(), sizeof(kvda_slot_t)) == 0; }

  kvda_calibration_t pairs_[256] = {};
};

TEST_F(UpdateChecks, NotInitializedTouchesNothing) {
  ctrl::lifecycle = ctrl::Lifecycle::not_initialised;
  rec().num_channels = 3;
  EXPECT_EQ(kvda_update(kSlot), -1);
  EXPECT_STREQ(kvda_message, "Not initialized");
  // The edit survives: this refusal comes without a restore from the shadow.
  EXPECT_EQ(rec().num_channels, 3);
}

TEST_F(UpdateChecks, SlotOutsideTheRackIsRefusedBeforeAnyRecord) {
  // -1 and 8 lie just outside the valid slots 0 to 7, and 1000 is far outside.
  for (int slot : {-1, 8, 1000}) {
    kvda_slot_t table[8];
    std::memcpy(table, kvdcfg, sizeof table);
    EXPECT_EQ(kvda_update(slot), -1);
    EXPECT_EQ(kvda_message, "Invalid slot number " + std::to_string(slot));
    EXPECT_EQ(std::memcmp(table, kvdcfg, sizeof table), 0);
  }
}

// Type 0 ends the call before the other checks: the shadow still holds a model 10 and 3 channels
// would otherwise be refused, yet the result is 0 and the record keeps its bytes.
TEST_F(UpdateChecks, EmptyRecordIsAcceptedUnchangedEvenOverAModule) {
  rec().type = 0;
  rec().num_channels = 3;
  const kvda_slot_t before = rec();
  EXPECT_EQ(kvda_update(kSlot), 0);
  EXPECT_EQ(std::memcmp(&before, &rec(), sizeof before), 0);
}

struct ReadOnlyCase {
  const char *field;
  std::function<void(kvda_slot_t &)> edit;
};

TEST_F(UpdateChecks, ReadOnlyEditIsRefusedAndUndoesTheWholeCall) {
  // Static storage lets the lambda below name the array without capturing it.
  static kvda_calibration_t other_pairs[4];
  // The serial case changes a byte well past the terminator of "A1234", so a comparison that
  // stopped at the end of the string would miss it.
  const ReadOnlyCase cases[] = {
      {"type", [](kvda_slot_t &r) { r.type = 11; }},
      {"variant", [](kvda_slot_t &r) { r.variant = 2; }},
      {"serial", [](kvda_slot_t &r) { r.serial[12] = 'X'; }},
      {"adc_bits", [](kvda_slot_t &r) { r.adc_bits = 18; }},
      {"max_channels", [](kvda_slot_t &r) { r.max_channels = 16; }},
      {"num_ranges", [](kvda_slot_t &r) { r.num_ranges = 5; }},
      {"flags", [](kvda_slot_t &r) { r.flags = 0x51; }},
      {"min_divisor", [](kvda_slot_t &r) { r.min_divisor = 48; }},
      {"sample_rate", [](kvda_slot_t &r) { r.sample_rate = 1.0; }},
      {"ranges", [](kvda_slot_t &r) { r.ranges = ctrl::vda10_ranges; }},
      {"calibration", [](kvda_slot_t &r) { r.calibration = other_pairs; }},
  };
  for (const ReadOnlyCase &c : cases) {
    SetUp();
    c.edit(rec());
    rec().channel[1].range = 2;  // a valid edit in the same call is undone too
    EXPECT_EQ(kvda_update(kSlot), -1) << c.field;
    EXPECT_STREQ(kvda_message, "Attempt to write read-only fields") << c.field;
    EXPECT_TRUE(restored()) << c.field;
  }
}

// NaN differs from itself, so the field counts as edited although both records hold a copy of the
// same value; a bytewise comparison would see no change.
TEST_F(UpdateChecks, NanSampleRateCountsAsChangedEvenOnBothSides) {
  rec().sample_rate = std::numeric_limits<double>::quiet_NaN();
  shadow().sample_rate = rec().sample_rate;
  EXPECT_EQ(kvda_update(kSlot), -1);
  EXPECT_STREQ(kvda_message, "Attempt to write read-only fields");
}

struct ChannelCountCase {
  int started;
  int num_channels;
  const char *text;
};

TEST_F(UpdateChecks, ChannelCountRefusals) {
  // 64 and 128 are powers of two but exceed the 32 channels. While running, even the valid count
  // 32 is refused, and for 3 the running text takes precedence over the invalid count.
  const ChannelCountCase cases[] = {
      {0, 0, "Invalid number of channels"},
      {0, 3, "Invalid number of channels"},
      {0, 33, "Invalid number of channels"},
      {0, 64, "Invalid number of channels"},
      {0, 128, "Invalid number of channels"},
      {1, 32, "Cannot change number of channels while running"},
      {1, 3, "Cannot change number of channels while running"},
  };
  for (const ChannelCountCase &c : cases) {
    SetUp();
    ctrl::kvda_started = c.started;
    rec().num_channels = static_cast<std::uint8_t>(c.num_channels);
    // This edit is valid by itself and must be undone together with the channel count.
    rec().channel[0].range = 1;
    EXPECT_EQ(kvda_update(kSlot), -1) << c.num_channels;
    EXPECT_STREQ(kvda_message, c.text) << c.num_channels;
    EXPECT_TRUE(restored()) << c.num_channels;
  }
}

TEST_F(UpdateChecks, FirstInvalidEditedRangeIsReportedAndRestored) {
  rec().channel[1].range = 2;  // valid
  rec().channel[2].range = 4;  // one past the model's four ranges
  rec().channel[7].range = 9;  // later, not reached
  EXPECT_EQ(kvda_update(kSlot), -1);
  EXPECT_STREQ(kvda_message, "Channel 2: invalid range 4");
  EXPECT_TRUE(restored());
  // Channel 1 passed its check before channel 2 failed, yet its edit is undone as well.
  EXPECT_EQ(rec().channel[1].range, 0);
}

TEST_F(UpdateChecks, HighRangeValueIsRefusedOnEveryPlatform) {
  rec().channel[0].range = 200;
  EXPECT_EQ(kvda_update(kSlot), -1);
#if defined(_WIN32)
  // Read as a signed 8-bit value, 200 becomes 200 - 256 = -56.
  EXPECT_STREQ(kvda_message, "Channel 0: invalid range -56");
#else
  EXPECT_STREQ(kvda_message, "Channel 0: invalid range 200");
#endif
  EXPECT_TRUE(restored());
}

TEST_F(UpdateChecks, UnchangedRecordIsNotSent) {
  rec().channel[3].spare[0] = 0x55;  // spare bytes are never compared
  rec().channel[20].range = 3;       // beyond the 16 active channels
  rec().channel[20].aux = 7;
  EXPECT_EQ(kvda_update(kSlot), 0);
  EXPECT_EQ(rec().channel[20].range, 3);  // nothing was restored either
}

// Range 9 is invalid, but both records hold it for channel 6, so it is no edit and is not checked.
// The edit of channel 1 carries the call on to the write.
TEST_F(UpdateChecks, InvalidValueInAnUneditedChannelIsNotReported) {
  shadow().channel[6].range = 9;  // already held by the rack side
  rec().channel[6].range = 9;
  rec().channel[1].range = 2;
  EXPECT_EQ(kvda_update(kSlot), -1);
  EXPECT_STREQ(kvda_message, kWriteFailed);
  // A failed write keeps the new settings in both records, so a retry finds nothing to send.
  EXPECT_EQ(shadow().channel[1].range, 2);
  EXPECT_EQ(rec().channel[1].range, 2);
  EXPECT_EQ(kvda_update(kSlot), 0);
}

TEST_F(UpdateChecks, AuxAndRangeEditsAreSentWhileRunning) {
  // The unary plus turns both lambdas into plain function pointers; without it their types differ
  // and the list could not be formed. Channel 15 is the last of the 16 active ones.
  for (auto edit : {+[](kvda_slot_t &r) { r.channel[15].aux = 1; },
                    +[](kvda_slot_t &r) { r.channel[15].range = 1; }}) {
    SetUp();
    ctrl::kvda_started = 1;
    edit(rec());
    EXPECT_EQ(kvda_update(kSlot), -1);
    EXPECT_STREQ(kvda_message, kWriteFailed);
  }
}

TEST_F(UpdateChecks, SampleRateFollowsTheChannelCountAndTheSlowerDivisor) {
  ctrl::clock_divisor = 48;  // faster than the module: it runs at its own 96
  rec().num_channels = 32;
  EXPECT_EQ(kvda_update(kSlot), -1);
  EXPECT_STREQ(kvda_message, kWriteFailed);
  // 48 MHz / 96 / 32 = 15625. Using the faster divisor 48 would give 31250, the same as the
  // starting rate.
  EXPECT_EQ(rec().sample_rate, 15625.0);
  EXPECT_EQ(shadow().sample_rate, 15625.0);
}

// Equal counts are no change, so zero is not refused here, and the floating-point division by zero
// yields positive infinity.
TEST_F(UpdateChecks, ZeroChannelsOnBothSidesReturnsWithInfiniteRate) {
  rec().num_channels = 0;
  shadow().num_channels = 0;
  EXPECT_EQ(kvda_update(kSlot), 0);
  EXPECT_TRUE(std::isinf(rec().sample_rate));
  EXPECT_GT(rec().sample_rate, 0);
}

TEST_F(UpdateChecks, TwoTableModuleSwitchesCalibrationWithTheChannelCount) {
  // The image has a 16-byte header and two tables of 4 ranges by 32 channels at 8 bytes a pair: 16
  // + 2 * 1024 = 2064. It is static because the pointer stored in eeproms outlives this test.
  static std::uint8_t image[2064];
  ctrl::eeproms[kSlot] = image;
  // Both records get the same flags and pointer, otherwise the call would stop at the read-only
  // check.
  for (kvda_slot_t *r : {&rec(), &shadow()}) {
    r->flags = 0x31;
    r->calibration = reinterpret_cast<kvda_calibration_t *>(image + 16);
  }
  auto *first = reinterpret_cast<std::uint8_t *>(rec().calibration);

  rec().num_channels = 32;
  kvda_update(kSlot);  // the write fails, the table choice is made before it
  EXPECT_EQ(reinterpret_cast<std::uint8_t *>(rec().calibration), first + 8 * 4 * 32);
  // The shadow must follow the switch, or the next call would take the new pointer for a read-only
  // edit.
  EXPECT_EQ(shadow().calibration, rec().calibration);

  rec().num_channels = 16;
  kvda_update(kSlot);
  EXPECT_EQ(reinterpret_cast<std::uint8_t *>(rec().calibration), first);
  EXPECT_EQ(shadow().calibration, rec().calibration);
}

}  // namespace
