// The default rack's signals and the checks of recovered sines.
#include "rack_signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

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

namespace {

constexpr double kPi = 3.14159265358979323846;

// A version-2 recording may begin inside its first row (the receiver finds the frames a couple
// of frames into the stream): the samples of row 0 before its first present one are no loss.
bool leading_gap(const SlotTable &t, size_t c) {
  for (size_t k = 0; k <= c; ++k)
    if (!std::isnan(t.at(0, k))) return false;
  for (size_t k = c + 1; k < t.channels; ++k)
    if (!std::isnan(t.at(0, k))) return true;
  return false;
}

}  // namespace

namespace {

// Samples [from, to) of x against the sine of frequency e: phase, amplitude and mean fitted over
// the samples present, then every one of them within a small tolerance of the fit.
size_t off_in_stretch(const std::vector<double> &x, size_t from, size_t to, const ExpectedSine &e,
                      double sample_rate) {
  double m[3][3] = {}, v[3] = {};
  for (size_t i = from; i < to; ++i) {
    if (std::isnan(x[i])) continue;
    const double p = 2 * kPi * e.frequency * static_cast<double>(i) / sample_rate;
    const double b[3] = {std::sin(p), std::cos(p), 1.0};
    for (int r = 0; r < 3; ++r) {
      v[r] += b[r] * x[i];
      for (int k = 0; k < 3; ++k)
        m[r][k] += b[r] * b[k];
    }
  }
  // Cramer's rule for the 3x3 system.
  const auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(m);
  if (d == 0) return 0;  // too few samples in the stretch to tell a sine
  double s[3] = {};
  for (int k = 0; k < 3; ++k) {
    double a[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        a[i][j] = j == k ? v[i] : m[i][j];
    s[k] = det(a) / d;
  }
  const double tolerance = 0.02 * e.amplitude + 0.005;
  size_t off = 0;
  for (size_t i = from; i < to; ++i) {
    if (std::isnan(x[i])) continue;
    const double p = 2 * kPi * e.frequency * static_cast<double>(i) / sample_rate;
    const double want = s[0] * std::sin(p) + s[1] * std::cos(p) + s[2];
    if (std::abs(x[i] - want) > tolerance) ++off;
  }
  return off;
}

}  // namespace

size_t samples_off_their_signal(const RecordingFile &r, const SlotTable &t, size_t c,
                                size_t *missing) {
  const ExpectedSine e = default_rack_signal(t.slot, static_cast<int>(c));
  const std::vector<double> x = t.column(c);
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i]) && (i > 0 || !leading_gap(t, c))) ++*missing;
  }
  // After a gap of unknown length the rows no longer tell the time since those before it: each
  // stretch between such gaps is fitted on its own, the row at each break left out (the break
  // may fall inside it).
  const double frames = r.attributes.count("frames") ? r.attributes.at("frames").number() : 0;
  const double rows_per_frame = frames > 0 ? static_cast<double>(t.rows) / frames : 0;
  std::vector<size_t> breaks;
  for (const RecordedMarker &m : r.markers) {
    if (m.kind == "lost_unknown" && rows_per_frame > 0)
      breaks.push_back(static_cast<size_t>(static_cast<double>(m.frame) * rows_per_frame));
  }
  std::sort(breaks.begin(), breaks.end());
  size_t off = 0, from = 0;
  for (size_t b : breaks) {
    const size_t to = std::min(b, x.size());
    if (to > from) off += off_in_stretch(x, from, to, e, t.sample_rate);
    from = std::max(from, std::min(b + 2, x.size()));
  }
  return off + off_in_stretch(x, from, x.size(), e, t.sample_rate);
}

size_t missing_outside_markers(const RecordingFile &r, const SlotTable &t) {
  size_t outside = 0;
  const size_t per_row = t.channels;
  // A decimated slot has a sample in every second frame only.
  const auto decimated = t.attributes.find("decimated");
  const std::uint64_t step =
      decimated != t.attributes.end() && decimated->second.number() != 0 ? 2 : 1;
  size_t lead = 0;
  while (lead < t.channels && leading_gap(t, lead))
    ++lead;
  for (size_t row = 0; row < t.rows; ++row) {
    for (size_t c = 0; c < t.channels; ++c) {
      if (!std::isnan(t.at(row, c)) || (row == 0 && leading_gap(t, c))) continue;
      // Frames count from the recording's first, which row 0's leading gap comes before.
      const std::uint64_t frame = (row * per_row + c - lead) * step;
      bool inside = false;
      for (const RecordedMarker &m : r.markers) {
        if (m.frames != 0 && frame >= m.frame && frame < m.frame + m.frames) inside = true;
      }
      if (!inside) {
        ++outside;
        if (outside == 1) {
          std::string seen;
          for (const RecordedMarker &m : r.markers)
            seen += m.kind + "@" + std::to_string(m.frame) + "+" + std::to_string(m.frames) + " ";
          ADD_FAILURE() << "slot " << t.slot << " row " << row << " channel " << c << "; markers "
                        << seen.substr(0, 400);
        }
      }
    }
  }
  return outside;
}

}  // namespace kvda::tooltest
