// The default rack's signals and the checks of recovered sines.
#include "rack_signals.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sine_fit.h"

namespace kvda::tooltest {

ExpectedSine default_rack_signal(int slot, int channel) {
  const double f = 5.0 + 2.5 * channel;
  switch (slot) {
    case 0:
      return {5.0, f, 0.25 * (channel % 4), true};
    case 1:
      return {4.0, f, -0.5, true};
    case 2:
      return {0.05, 50.0, 0, false};
    default:
      return {1.0, f, 0.8, true};
  }
}

void expect_default_signals(const SlotTable &t) {
  ASSERT_GT(t.sample_rate, 0) << "slot " << t.slot;
  for (size_t c = 0; c < t.channels; ++c) {
    const ExpectedSine e = default_rack_signal(t.slot, static_cast<int>(c));
    const SineFit fit = fit_sine(t.column(c), t.sample_rate);
    const std::string where = "slot " + std::to_string(t.slot) + " channel " + std::to_string(c);
    EXPECT_NEAR(fit.frequency, e.frequency, e.frequency * kFrequencyTolerance) << where;
    // The bridge's sine is a few dozen codes high: quantisation costs it a little more.
    const double amplitude_tolerance = kAmplitudeTolerance * (t.slot == 2 ? 3 : 1);
    EXPECT_NEAR(fit.amplitude, e.amplitude, e.amplitude * amplitude_tolerance) << where;
    if (e.mean_known) {
      EXPECT_NEAR(fit.mean, e.mean, kMeanTolerance) << where;
    }
  }
}

void expect_bridge_offsets(const SlotTable &t) {
  const std::vector<double> &scale = t.attributes.at("calibration_scale").numbers;
  const std::vector<double> &offset = t.attributes.at("calibration_offset").numbers;
  ASSERT_EQ(scale.size(), t.channels);
  for (size_t c = 0; c < t.channels; ++c) {
    const double code = 32768.0 - 100.0 * (127 - (96 + 5 * static_cast<int>(c)));
    const SineFit fit = fit_sine(t.column(c), t.sample_rate);
    EXPECT_NEAR(fit.mean, code * scale[c] + offset[c], 2 * std::abs(scale[c])) << "channel " << c;
  }
}

}  // namespace kvda::tooltest
