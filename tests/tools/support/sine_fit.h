// Recovering a sine from recorded samples: its frequency from the zero crossings (with
// hysteresis, so quantisation noise near zero does not count twice), then amplitude and mean by
// a least-squares fit at that frequency. Missing samples (NaN) are skipped.
#pragma once

#include <cstddef>
#include <vector>

namespace kvda::tooltest {

struct SineFit {
  double frequency = 0;
  double amplitude = 0;
  double mean = 0;
  size_t samples = 0;  // samples that were not missing
  size_t missing = 0;
};

SineFit fit_sine(const std::vector<double> &x, double sample_rate);

}  // namespace kvda::tooltest
