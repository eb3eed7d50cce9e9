// What discovery makes of each slot, seen through kvdcfg: the records built from the model
// table, the calibration images read from the EEPROMs, images made for blank EEPROMs through
// the application's callback, and a module whose image cannot be read.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "api/init_test_helpers.h"
#include "sim_fixture.h"

using namespace kvda::test;
using kvda::sim::RackConfig;

namespace {

// Tests bring the rack up themselves through init_with instead of in SetUp, because the
// blank-EEPROM callback has to be installed before kvda_init runs discovery.
class Discovery : public SimRackTest {
 protected:
  // Leaves the result unchecked on purpose: one test expects a null ring, the others assert on
  // ring_ themselves.
  void init_with(const RackConfig &cfg) {
    restart_rack(cfg);
    ring_ = kvda_init(kSamples, address().c_str());
  }
  // The callback is library-wide state that outlives the fixture, so it is cleared here to keep it
  // from answering in a later test.
  void TearDown() override {
    kvda_close();
    kvda_set_eeprom_callback(nullptr);
    SimRackTest::TearDown();
  }
  // The calibration pairs follow a 16-byte header, so the image starts 16 bytes before them. This
  // holds only while the record's calibration pointer stands on the image's first table.
  const uint8_t *image_of(int slot) const {
    return reinterpret_cast<const uint8_t *>(kvdcfg[slot].calibration) - 16;
  }
  uint32_t *ring_ = nullptr;
};

struct RecordCase {
  int type, variant;
  int adc_bits, max_channels, num_channels, num_ranges, flags, min_divisor;
  // A float, like the literals in the table, so the exact comparison does not trip over a
  // float-to-double difference.
  float range0_lo;
  int aux;  // aux of channels 0 .. num_channels-1
  // A 16-byte header plus 8 bytes per pair, one pair for each channel and range. Model 34 has 4
  // channels and 6 ranges: 16 + 8 * 4 * 6 = 208. Model 10 variant 3 holds two tables of 1024
  // bytes, hence 2064.
  int image_size;
};

void PrintTo(const RecordCase &c, std::ostream *os) {
  *os << c.type << "/" << c.variant;
}

class Records : public Discovery, public ::testing::WithParamInterface<RecordCase> {};

// The module sits alone in slot 1, so no neighbour can influence its flags or divisor, and a
// record written to slot 0 by mistake would show.
TEST_P(Records, FollowTheModelAndCarryTheEepromImage) {
  const RecordCase &c = GetParam();
  init_with(rack_with(3, {{1, module_slot(c.type, c.variant, "REC")}}));
  ASSERT_NE(ring_, nullptr) << kvda_message;
  const kvda_slot_t &r = kvdcfg[1];
  EXPECT_EQ(r.type, c.type);
  EXPECT_EQ(r.variant, c.variant);
  EXPECT_STREQ(r.serial, "REC");
  EXPECT_EQ(r.adc_bits, c.adc_bits);
  EXPECT_EQ(r.max_channels, c.max_channels);
  EXPECT_EQ(r.num_channels, c.num_channels);
  EXPECT_EQ(r.num_ranges, c.num_ranges);
  EXPECT_EQ(r.flags, c.flags);  // a lone module runs undecimated
  EXPECT_EQ(r.min_divisor, c.min_divisor);
  EXPECT_EQ(r.ranges[0].lo, c.range0_lo);
  // Goes over all 32 channel entries, not just the active ones: on model 85 channels 0 to 15 hold
  // aux 127, and 16 to 31 must stay 0.
  for (int ch = 0; ch < 32; ++ch) {
    EXPECT_EQ(r.channel[ch].range, 0);
    EXPECT_EQ(r.channel[ch].aux, ch < c.num_channels ? c.aux : 0) << ch;
  }
  // The calibration image is the leading bytes of the module's EEPROM.
  const std::vector<uint8_t> eeprom = rack().eeprom(1);
  // Must be an assertion that stops the test, since memcmp would otherwise read past the end of a
  // shorter vector.
  ASSERT_GE(eeprom.size(), static_cast<std::size_t>(c.image_size));
  EXPECT_EQ(std::memcmp(image_of(1), eeprom.data(), c.image_size), 0);
}

INSTANTIATE_TEST_SUITE_P(
    All, Records,
    ::testing::Values(RecordCase{10, 0, 16, 32, 16, 4, 0x00, 192, -10.0f, 0, 1040},
                      RecordCase{10, 1, 16, 32, 16, 4, 0x11, 96, -10.24f, 0, 1040},
                      RecordCase{10, 3, 16, 32, 16, 4, 0x31, 96, -10.24f, 0, 2064},
                      RecordCase{11, 0, 16, 32, 16, 1, 0x51, 96, -10.24f, 0, 272},
                      RecordCase{12, 0, 16, 8, 8, 4, 0x00, 192, -10.24f, 0, 272},
                      RecordCase{16, 0, 16, 4, 4, 4, 0x11, 96, -10.24f, 0, 144},
                      RecordCase{17, 0, 18, 16, 16, 2, 0x92, 48, -10.24f, 0, 272},
                      RecordCase{31, 0, 16, 1, 1, 1, 0x51, 96, -10.24f, 0, 24},
                      RecordCase{34, 0, 16, 4, 4, 6, 0x11, 96, -1.666f, 0, 208},
                      RecordCase{85, 0, 16, 16, 16, 5, 0x00, 192, -35.713196f, 127, 656},
                      RecordCase{85, 2, 16, 16, 16, 5, 0x11, 96, -35.713196f, 127, 656}));

// Blank-EEPROM callbacks are plain C functions; these globals say what they answer.
uint8_t described_header[16];
bool describe = true;
std::vector<int> asked_slots;
// Logs each slot it is asked about, then answers with a header or, with null, declines. The header
// is a global, so the pointer stays valid after the return.
const uint8_t *KVDA_CALL describe_blank(int slot) {
  asked_slots.push_back(slot);
  return describe ? described_header : nullptr;
}

// Builds the header a programmed module would carry: type in byte 0, variant in byte 1, serial
// from byte 2.
void set_described(int type, int variant, const char *serial) {
  std::memset(described_header, 0, sizeof described_header);
  described_header[0] = static_cast<uint8_t>(type);
  described_header[1] = static_cast<uint8_t>(variant);
  // The limit of 14 keeps the copy inside the 16 bytes. A serial of 14 characters or more would be
  // stored without a terminating zero.
  std::strncpy(reinterpret_cast<char *>(described_header + 2), serial, 14);
}

// The expected pair comes from the range limits: scale is the span divided by the number of
// converter codes, offset the lower limit. Model 17 spans 20.48 over 18 bits, so 20.48 / 262144
// and -10.24.
struct BlankCase {
  int type, variant, range;
  float scale, offset;
  const char *line;
};

void PrintTo(const BlankCase &c, std::ostream *os) {
  *os << c.type << "/" << c.variant << " range " << c.range;
}

class BlankEeprom : public Discovery, public ::testing::WithParamInterface<BlankCase> {};

TEST_P(BlankEeprom, CallbackHeaderGivesPairsFromTheRangeTable) {
  const BlankCase &c = GetParam();
  set_described(c.type, c.variant, "NEW-1");
  kvda_set_eeprom_callback(describe_blank);
  init_with(rack_with(3, {{0, module_slot(10, 1, "OLD")}, {4, blank_slot()}}));
  ASSERT_NE(ring_, nullptr) << kvda_message;
  // Slot 0 holds a programmed module, so the callback must be asked about slot 4 alone, and once.
  EXPECT_EQ(asked_slots, std::vector<int>{4});
  EXPECT_EQ(std::string(kvda_message), "Device: " + default_id(3) +
                                           "\n slot 0: kvda10a, s/n OLD"
                                           "\n slot 4: " +
                                           c.line + ", s/n NEW-1");
  const kvda_slot_t &r = kvdcfg[4];
  // Runs to max_channels because pairs are made for inactive channels too: model 10 starts with 16
  // channels but has 32.
  for (int ch = 0; ch < r.max_channels; ++ch) {
    EXPECT_EQ(pair_of(4, ch, c.range).scale, c.scale) << ch;
    EXPECT_EQ(pair_of(4, ch, c.range).offset, c.offset) << ch;
  }
  // The image's header is the record's first 16 bytes; the EEPROM itself stays blank.
  EXPECT_EQ(std::memcmp(image_of(4), &kvdcfg[4], 16), 0);
  const std::vector<uint8_t> eeprom = rack().eeprom(4);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(eeprom[i], 0xFF) << i;
}

INSTANTIATE_TEST_SUITE_P(
    All, BlankEeprom,
    ::testing::Values(BlankCase{10, 0, 0, 20.0f / 65536, -10.0f, "kvda10"},
                      BlankCase{10, 1, 0, 20.48f / 65536, -10.24f, "kvda10a"},
                      BlankCase{17, 0, 0, 20.48f / 262144, -10.24f, "kvda17"},
                      BlankCase{85, 0, 0, 71.426392f / 65536, -35.713196f, "kvda85"},
                      BlankCase{85, 0, 1, 39.96f / 65536, -19.98f, "kvda85"},
                      BlankCase{85, 1, 0, 89.28299f / 65536, -44.641495f, "kvda85a"},
                      BlankCase{85, 1, 1, 50.0f / 65536, -25.0f, "kvda85a"}));

// Declined slots are reported with type 255, the value of an erased 0xFF byte, while their records
// keep type 0. The good module in slot 5 still lets kvda_init succeed.
TEST_F(Discovery, CallbackAnsweringNullLeavesTheSlotBlank) {
  describe = false;
  kvda_set_eeprom_callback(describe_blank);
  init_with(rack_with(3, {{2, blank_slot()}, {5, module_slot(16, 0, "M16")}, {6, blank_slot()}}));
  ASSERT_NE(ring_, nullptr) << kvda_message;
  EXPECT_EQ(asked_slots, (std::vector<int>{2, 6}));
  EXPECT_EQ(std::string(kvda_message), "Device: " + default_id(3) +
                                           "\nUnknown module type 255 @ slot 2"
                                           "\n slot 5: kvda16, s/n M16"
                                           "\nUnknown module type 255 @ slot 6");
  EXPECT_EQ(kvdcfg[2].type, 0);
  EXPECT_EQ(kvdcfg[6].type, 0);
}

// The type in the message is the 99 from the callback's header, not the 255 of the blank EEPROM.
// With no other module in the rack, initialisation fails.
TEST_F(Discovery, CallbackHeaderOfAnUnknownTypeIsReportedAsSuch) {
  set_described(99, 0, "??");
  kvda_set_eeprom_callback(describe_blank);
  init_with(rack_with(3, {{1, blank_slot()}}));
  EXPECT_EQ(ring_, nullptr);
  EXPECT_EQ(std::string(kvda_message),
            "Device: " + default_id(3) + "\nUnknown module type 99 @ slot 1\nNo modules found");
}

TEST_F(Discovery, TwoTableModelFromTheCallbackStartsOnTheFirstTable) {
  set_described(15, 0, "T15");
  kvda_set_eeprom_callback(describe_blank);
  init_with(rack_with(3, {{3, blank_slot()}}));
  ASSERT_NE(ring_, nullptr) << kvda_message;
  // Bytes in one table: 8 per pair, 4 ranges, 32 channels, 1024 in all.
  const std::size_t table = 8 * 4 * 32;
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(kvdcfg[3].calibration), image_of(3) + 16);
  // The second table starts right behind the first and must equal it, as the blank EEPROM offers
  // no measured values for either.
  EXPECT_EQ(std::memcmp(image_of(3) + 16, image_of(3) + 16 + table, table), 0);
  // Channel 31, range 3 is the last pair of the first table, index 31 * 4 + 3 = 127, so the table
  // is filled to its end.
  EXPECT_EQ(pair_of(3, 31, 3).offset, -0.16f);
}

// Fails every later EEPROM read of slot 1 once discovery reaches the blank slot after it, so
// that slot 1's header has been read but its image read fails.
kvda::sim::Rack *failing_rack = nullptr;
// The callback signature has no context argument, so the rack arrives through failing_rack, which
// must be set before kvda_init. Returning null leaves the blank slot without a module.
const uint8_t *KVDA_CALL fail_slot1_reads(int) {
  failing_rack->faults([](kvda::sim::Faults &f) { f.eeprom_read_fail[1] = true; });
  return nullptr;
}

// Repeats the steps of init_with by hand, because failing_rack has to be set between the restart
// and kvda_init. The blank slot must come after slot 1, or the fault would also hit the reading of
// slot 1's header.
TEST_F(Discovery, ModuleWhoseImageReadFailsKeepsAnAllZeroImage) {
  restart_rack(rack_with(3, {{1, module_slot(10, 1, "NOREAD")}, {5, blank_slot()}}));
  failing_rack = &rack();
  kvda_set_eeprom_callback(fail_slot1_reads);
  ring_ = kvda_init(kSamples, address().c_str());
  ASSERT_NE(ring_, nullptr) << kvda_message;
  const kvda_slot_t &r = kvdcfg[1];
  EXPECT_EQ(r.type, 10);
  EXPECT_EQ(r.variant, 1);
  EXPECT_STREQ(r.serial, "NOREAD");
  EXPECT_EQ(r.num_channels, 16);
  // 1040 is the 16-byte header plus one 1024-byte table. Even the image's header stays zero,
  // although the record above kept its type and serial.
  for (int i = 0; i < 1040; ++i)
    ASSERT_EQ(image_of(1)[i], 0) << i;
}

}  // namespace
