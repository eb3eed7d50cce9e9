// The constant module data: range tables against their decimal values, the default records and
// the model table rows with the EEPROM image size each model implies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kvda_ctrl/models.h"

using namespace kvda::ctrl;

namespace {

// The limits are kept as text so that the expected value is rounded once, straight from the
// decimal. The position in lo_hi is the range index, and its length decides how many table entries
// are checked.
struct RangeTableCase {
  const char *name;
  const kvda_range_t *table;
  std::vector<std::pair<const char *, const char *>> lo_hi;  // decimal texts
  int exponent;
};

class RangeTables : public ::testing::TestWithParam<RangeTableCase> {};

TEST_P(RangeTables, HoldTheBinary32NearestToEachDecimal) {
  const RangeTableCase &c = GetParam();
  for (std::size_t r = 0; r < c.lo_hi.size(); ++r) {
    SCOPED_TRACE(std::string(c.name) + " entry " + std::to_string(r));
    // strtof rounds the decimal text to the nearest binary32 by itself.
    EXPECT_EQ(c.table[r].lo, std::strtof(c.lo_hi[r].first, nullptr));
    EXPECT_EQ(c.table[r].hi, std::strtof(c.lo_hi[r].second, nullptr));
    // The tag is 16 in vda17 as well, although that model's default record has 18 ADC bits, so it
    // cannot be used as the sample width.
    EXPECT_EQ(c.table[r].tag, 16);
    EXPECT_EQ(c.table[r].exponent, c.exponent);
  }
}

// Entry order matters, because calibration pairs are stored by the same range index. The vda34
// limits are not symmetric around zero, and both halve from one entry to the next; vda85 is the
// one table here with a nonzero exponent.
INSTANTIATE_TEST_SUITE_P(
    All, RangeTables,
    ::testing::Values(
        RangeTableCase{
            "vda10a",
            vda10a_ranges,
            {{"-10.24", "10.24"}, {"-2.56", "2.56"}, {"-0.64", "0.64"}, {"-0.16", "0.16"}},
            0},
        RangeTableCase{
            "vda10",
            vda10_ranges,
            {{"-10", "10"}, {"-2.5", "2.5"}, {"-0.625", "0.625"}, {"-0.15625", "0.15625"}},
            0},
        RangeTableCase{"vda85",
                       vda85_ranges,
                       {{"-35.713196", "35.713196"},
                        {"-20", "20"},
                        {"-10", "10"},
                        {"-5", "5"},
                        {"-2.5", "2.5"}},
                       -3},
        RangeTableCase{"vda34",
                       vda34_ranges,
                       {{"-1.666", "3.334"},
                        {"-0.833", "1.667"},
                        {"-0.4165", "0.8335"},
                        {"-0.20825", "0.41675"},
                        {"-0.104125", "0.208375"},
                        {"-0.0520625", "0.1041875"}},
                       0},
        RangeTableCase{"vda17", vda17_ranges, {{"-10.24", "10.24"}, {"-5.12", "5.12"}}, 0}));

// Expected contents of a default record before a model row is applied to it. The variant, serial,
// sample rate and calibration pointer are not listed, since the test wants them zero, empty or
// null in each record.
struct DefaultCase {
  const kvda_slot_t *record;
  int type, adc_bits, max_channels, num_ranges, num_channels, flags, min_divisor;
  int aux, aux_channels;  // aux in entries 0 .. aux_channels-1, 0 in the rest
  const kvda_range_t *ranges;
};

class DefaultRecords : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultRecords, CarryTheModelDefaults) {
  const DefaultCase &c = GetParam();
  const kvda_slot_t &r = *c.record;
  EXPECT_EQ(r.type, c.type);
  EXPECT_EQ(r.variant, 0);
  EXPECT_EQ(r.serial[0], '\0');
  EXPECT_EQ(r.adc_bits, c.adc_bits);
  EXPECT_EQ(r.max_channels, c.max_channels);
  EXPECT_EQ(r.num_ranges, c.num_ranges);
  EXPECT_EQ(r.num_channels, c.num_channels);
  EXPECT_EQ(r.flags, c.flags);
  EXPECT_EQ(r.min_divisor, c.min_divisor);
  EXPECT_EQ(r.sample_rate, 0.0);
  EXPECT_EQ(r.ranges, c.ranges);
  EXPECT_EQ(r.calibration, nullptr);
  // All 32 entries are checked, including those above the model's channel count: for type 85, aux
  // is 127 in channels 0 to 15 and must be 0 from 16 on.
  for (int ch = 0; ch < 32; ++ch) {
    EXPECT_EQ(r.channel[ch].range, 0) << ch;
    EXPECT_EQ(r.channel[ch].aux, ch < c.aux_channels ? c.aux : 0) << ch;
    EXPECT_EQ(r.channel[ch].spare[0], 0);
    EXPECT_EQ(r.channel[ch].spare[1], 0);
  }
}

// These values are not final for each type. The vda10 record carries vda10a_ranges, flags 0x11 and
// divisor 96, while the row for type 10, variant 0 has vda10_ranges, flags 0 and divisor 192.
INSTANTIATE_TEST_SUITE_P(
    All, DefaultRecords,
    ::testing::Values(
        DefaultCase{&vda10_default_cfg, 10, 16, 32, 4, 16, 0x11, 96, 0, 0, vda10a_ranges},
        DefaultCase{&vda85_default_cfg, 85, 16, 16, 5, 16, 0x11, 96, 127, 16, vda85_ranges},
        DefaultCase{&vda34_default_cfg, 34, 16, 4, 6, 4, 0x11, 96, 0, 0, vda34_ranges},
        DefaultCase{&vda17_default_cfg, 17, 18, 16, 2, 16, 0x92, 48, 0, 0, vda17_ranges}));

struct ModelCase {
  int type, variant;
  const kvda_slot_t *default_cfg;
  const kvda_range_t *ranges;
  int num_ranges, max_channels, flags, divisor;
  int image_size;  // bytes of the module's EEPROM image
};

class ModelTable : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelTable, GivesTheModelRowAndImageSize) {
  const ModelCase &c = GetParam();
  const model_entry *m = find_model(c.type, c.variant);
  // This has to stop the test, because m is dereferenced from here on.
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->default_cfg, c.default_cfg);
  EXPECT_EQ(m->ranges, c.ranges);
  EXPECT_EQ(m->num_ranges, c.num_ranges);
  EXPECT_EQ(m->max_channels, c.max_channels);
  EXPECT_EQ(m->flags, c.flags);
  EXPECT_EQ(m->model_divisor, c.divisor);

  // The size must come from the row's values, not the shared default's. Type 12 has 8 channels of
  // 4 ranges, so 16 + 8 * 8 * 4 = 272 bytes; the default's 32 channels would give 1040.
  kvda_slot_t rec = *m->default_cfg;
  rec.num_ranges = m->num_ranges;
  rec.max_channels = m->max_channels;
  rec.flags = m->flags;
  EXPECT_EQ(eeprom_image_size(rec), c.image_size);
}

// Types 10, 11, 12, 15, 16 and 31 start from this one record, so a change to it reaches six types.
const kvda_slot_t *const d10 = &vda10_default_cfg;

// The rows with flag bit 0x20 set have a second calibration table: 16 + 2 * 1024 = 2064 bytes
// against 1040. Variants without a row of their own values still resolve: 10/255 gives the same as
// 10/1, and 85/9 the same as 85/1.
INSTANTIATE_TEST_SUITE_P(
    All, ModelTable,
    ::testing::Values(ModelCase{10, 0, d10, vda10_ranges, 4, 32, 0x00, 192, 1040},
                      ModelCase{10, 1, d10, vda10a_ranges, 4, 32, 0x11, 96, 1040},
                      ModelCase{10, 2, d10, vda10a_ranges, 4, 32, 0x51, 96, 1040},
                      ModelCase{10, 3, d10, vda10a_ranges, 4, 32, 0x31, 96, 2064},
                      ModelCase{10, 4, d10, vda10a_ranges, 4, 32, 0x11, 96, 1040},
                      ModelCase{10, 255, d10, vda10a_ranges, 4, 32, 0x11, 96, 1040},
                      ModelCase{11, 7, d10, vda10a_ranges, 1, 32, 0x51, 96, 272},
                      ModelCase{12, 0, d10, vda10a_ranges, 4, 8, 0x00, 192, 272},
                      ModelCase{15, 0, d10, vda10a_ranges, 4, 32, 0x31, 96, 2064},
                      ModelCase{16, 1, d10, vda10a_ranges, 4, 4, 0x11, 96, 144},
                      ModelCase{17, 0, &vda17_default_cfg, vda17_ranges, 2, 16, 0x92, 48, 272},
                      ModelCase{31, 0, d10, vda10a_ranges, 1, 1, 0x51, 96, 24},
                      ModelCase{34, 0, &vda34_default_cfg, vda34_ranges, 6, 4, 0x11, 96, 208},
                      ModelCase{85, 0, &vda85_default_cfg, vda85_ranges, 5, 16, 0x00, 192, 656},
                      ModelCase{85, 1, &vda85_default_cfg, vda85_ranges, 5, 16, 0x11, 96, 656},
                      ModelCase{85, 9, &vda85_default_cfg, vda85_ranges, 5, 16, 0x11, 96, 656}));

// The codes tried are mostly direct neighbours of known types, so a lookup that matched by range
// or fell back to a nearby type would be caught. Two variants are tried because a row can depend
// on the variant.
TEST(ModelTable, UnknownTypeCodesHaveNoModel) {
  for (int type : {0, 1, 9, 13, 14, 18, 30, 32, 33, 35, 84, 86, 254, 255}) {
    EXPECT_EQ(find_model(type, 0), nullptr) << type;
    EXPECT_EQ(find_model(type, 1), nullptr) << type;
  }
}

}  // namespace
