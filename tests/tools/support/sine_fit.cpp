// Zero-crossing frequency estimate and least-squares sine fit.
#include "sine_fit.h"

#include <cmath>

namespace kvda::tooltest {
namespace {

// Recovers a sine in stages: mean and rms, then the frequency from rising crossings of the mean,
// then a least-squares fit of sine, cosine and constant at that frequency, solved by solve3. When
// a stage cannot go on, fit_sine returns early and the fields not yet set stay 0, while the sample
// counts are already filled in.
constexpr double kPi = 3.14159265358979323846;

// Solves the 3x3 system m * x = v by Cramer's rule.
bool solve3(const double m[3][3], const double v[3], double x[3]) {
  const auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(m);
  if (d == 0) return false;
  for (int k = 0; k < 3; ++k) {
    double a[3][3];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j)
        a[i][j] = j == k ? v[i] : m[i][j];
    }
    x[k] = det(a) / d;
  }
  return true;
}

}  // namespace

SineFit fit_sine(const std::vector<double> &x, double rate) {
  SineFit fit;
  double sum = 0, sum2 = 0;
  for (double v : x) {
    if (std::isnan(v)) {
      ++fit.missing;
      continue;
    }
    ++fit.samples;
    sum += v;
    sum2 += v * v;
  }
  if (fit.samples < 3 || rate <= 0) return fit;
  const double mean = sum / fit.samples;
  const double rms = std::sqrt(std::max(0.0, sum2 / fit.samples - mean * mean));
  // A crossing counts only after the signal has been more than 0.3 rms below the mean, which
  // re-arms the detector.
  const double h = 0.3 * rms;
  bool armed = false;
  long previous = -1;
  double first = -1, last = -1;
  size_t crossings = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) continue;
    const double y = x[i] - mean;
    if (y < -h) armed = true;
    if (armed && y >= 0 && previous >= 0) {
      const double yp = x[static_cast<size_t>(previous)] - mean;
      // Interpolates between the last sample present and this one, also across a gap: -1 at index
      // 10 and 3 at index 11 cross at 10.25.
      const double t = (previous + (i - previous) * (-yp) / (y - yp)) / rate;
      if (crossings == 0) first = t;
      last = t;
      ++crossings;
      armed = false;
    }
    previous = static_cast<long>(i);
  }
  if (crossings < 2 || last <= first) return fit;
  // n crossings enclose n - 1 periods: 11 crossings over 0.2 s give 50 Hz.
  fit.frequency = (crossings - 1) / (last - first);
  double m[3][3] = {}, v[3] = {};
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) continue;
    // The phase follows the index i, not the count of samples present, so gaps do not shift it.
    const double p = 2 * kPi * fit.frequency * i / rate;
    const double b[3] = {std::sin(p), std::cos(p), 1.0};
    for (int r = 0; r < 3; ++r) {
      v[r] += b[r] * x[i];
      for (int c = 0; c < 3; ++c)
        m[r][c] += b[r] * b[c];
    }
  }
  double s[3];
  if (!solve3(m, v, s)) return fit;
  fit.amplitude = std::hypot(s[0], s[1]);
  fit.mean = s[2];
  return fit;
}

}  // namespace kvda::tooltest
