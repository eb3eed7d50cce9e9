// What the reader tells about a slot beside its rows: the calibration of whole code arrays
// (NaN for a missing code, each column its own pair), the count of calibration pairs that
// cannot turn codes into values, and the unit of a range's values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kvda/rack_info.h"
#include "kvda/reader.h"

namespace kvda::reader {
namespace {

TEST(CodeValues, EachColumnTakesItsChannelsPairAndMissingCodesAreNaN) {
  std::vector<ChannelSetting> channels(2);
  channels[0].scale = 0.5f;
  channels[0].offset = -1.0f;
  channels[1].scale = 2.0f;
  channels[1].offset = 3.0f;
  const uint32_t codes[] = {0, 1, 10, kMissingCode, kMissingCode, 7};
  float out[6];
  code_values(channels, codes, 3, out);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 5.0f);
  EXPECT_EQ(out[2], 4.0f);
  EXPECT_TRUE(std::isnan(out[3]));
  EXPECT_TRUE(std::isnan(out[4]));
  EXPECT_EQ(out[5], 17.0f);
  for (int i = 0; i < 6; ++i) {
    const float one = code_value(codes[i], channels[static_cast<size_t>(i % 2)]);
    EXPECT_TRUE(one == out[i] || (std::isnan(one) && std::isnan(out[i]))) << i;
  }
}

TEST(SlotInfo, CountsTheCalibrationPairsThatCannotBeUsed) {
  const kvda_range_t ranges[2] = {{-10, 10, 16, 0}, {-5, 5, 16, 0}};
  kvda_calibration_t pairs[4 * 2];
  for (kvda_calibration_t &p : pairs)
    p = {0.001f, -10.0f};
  pairs[3] = {0, 0};
  pairs[6] = {0.001f, std::numeric_limits<float>::quiet_NaN()};
  kvda_slot_t r{};
  r.type = 10;
  r.max_channels = 4;
  r.num_channels = 2;
  r.num_ranges = 2;
  r.ranges = ranges;
  r.calibration = pairs;
  const SlotInfo s = read_slot_info(0, r);
  EXPECT_EQ(s.calibration_pairs, 8);
  EXPECT_EQ(s.unusable_pairs, 2);
  r.calibration = nullptr;
  EXPECT_EQ(read_slot_info(0, r).calibration_pairs, 0);
}

TEST(UnitName, VoltsBridgeRatioOrTheTag) {
  EXPECT_EQ(unit_name(0), "V");
  EXPECT_EQ(unit_name(-3), "mV/V");
  EXPECT_EQ(unit_name(-6), "x1e-6");
}

}  // namespace
}  // namespace kvda::reader
