// The balance arithmetic: measurement size from the highest sample rate, the wait bound of a
// measurement, and the calibration offset made from a final total.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "autobalance/ab_rules.h"

using namespace kvda::ab;

TEST(AutobalanceRules, CyclesPerSearchMeasurementFollowTheHighestRate) {
  struct Case {
    double sample_rate;
    int rate;
    int avg_count;
  };
  const Case cases[] = {
      {48000000.0 / 192 / 16, 15625, 937},  // divisor 192, 16 channels
      {48000000.0 / 16383 / 16, 183, 10},   // slowest divisor: 183.1 Hz truncates
      {48000000.0 / 96 / 16, 31250, 1875},
      {16.0, 16, 0},  // fewer than one cycle in 60 ms
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sample_rate);
    EXPECT_EQ(ab_rate_of(c.sample_rate), c.rate);
    EXPECT_EQ(ab_avg_count(c.rate), c.avg_count);
  }
}

TEST(AutobalanceRules, RatesThatAreNoNumberCountAsNoRate) {
  EXPECT_EQ(ab_rate_of(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(ab_rate_of(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(ab_rate_of(-1.0), 0);
  EXPECT_EQ(ab_rate_of(1e12), 0);
}

TEST(AutobalanceRules, WaitBoundIsTwentyTimesTheExpectedTimeButAtLeastTwoSeconds) {
  EXPECT_EQ(ab_wait_limit_ms(937, 15625), 2000);    // a 60 ms search measurement
  EXPECT_EQ(ab_wait_limit_ms(9370, 15625), 11993);  // the final 600 ms measurement
  EXPECT_EQ(ab_wait_limit_ms(100, 183), 10928);     // final measurement at the slowest clock
  EXPECT_EQ(ab_wait_limit_ms(10, 0), 2000);         // no rate known
  EXPECT_EQ(ab_wait_limit_ms(std::numeric_limits<int>::max(), 1), 3600 * 1000);
}

TEST(AutobalanceRules, OffsetMapsTheMeanCodeToZero) {
  // Mean code 32868 over 9370 cycles with scale 0.0003.
  EXPECT_FLOAT_EQ(ab_offset(9370 * 32868, 9370, 0.0003f), -9.8604f);
  // The pair then turns the mean code into 0.
  const float scale = 71.426392f / 65536;
  const float offset = ab_offset(9370 * 32768, 9370, scale);
  EXPECT_NEAR(32768 * scale + offset, 0.0f, 1e-5f);
}
