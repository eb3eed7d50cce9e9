// `kvda record` against a simulated rack that loses, repeats, reorders, cuts or pads datagrams,
// or sends one with a stray sequence number: every sample in the file is the rack's own or
// missing (NaN) behind a marker of the gap, the rows keep the time base (rows == frames), and a
// file with a loss says so (data_lost, never "no data lost" in the summary).
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "rack_signals.h"
#include "racksim.h"
#include "recording_file.h"

namespace kvda::tooltest {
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

// Channel c of the table against the default rack's sine at its known frequency: the phase,
// amplitude and mean fitted over the samples present, then every sample present within a small
// tolerance of the fit. A sample shifted in time by a frame or more, or taken from another
// channel, misses it. Returns the samples that miss; adds the missing ones to *missing.
size_t samples_off_their_signal(const SlotTable &t, size_t c, size_t *missing) {
  const ExpectedSine e = default_rack_signal(t.slot, static_cast<int>(c));
  const std::vector<double> x = t.column(c);
  double m[3][3] = {}, v[3] = {};
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) continue;
    const double p = 2 * kPi * e.frequency * static_cast<double>(i) / t.sample_rate;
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
  double s[3] = {};
  for (int k = 0; k < 3 && d != 0; ++k) {
    double a[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        a[i][j] = j == k ? v[i] : m[i][j];
    s[k] = det(a) / d;
  }
  const double tolerance = 0.02 * e.amplitude + 0.005;
  size_t off = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) {
      if (i > 0 || !leading_gap(t, c)) ++*missing;
      continue;
    }
    const double p = 2 * kPi * e.frequency * static_cast<double>(i) / t.sample_rate;
    const double want = s[0] * std::sin(p) + s[1] * std::cos(p) + s[2];
    if (std::abs(x[i] - want) > tolerance) ++off;
  }
  return off;
}

// Every missing sample's frame lies inside a marker's span of missing frames.
size_t missing_outside_markers(const RecordingFile &r, const SlotTable &t) {
  size_t outside = 0;
  const size_t per_row = t.channels;
  size_t lead = 0;
  while (lead < t.channels && leading_gap(t, lead))
    ++lead;
  for (size_t row = 0; row < t.rows; ++row) {
    for (size_t c = 0; c < t.channels; ++c) {
      if (!std::isnan(t.at(row, c)) || (row == 0 && leading_gap(t, c))) continue;
      // Frames count from the recording's first, which row 0's leading gap comes before.
      const std::uint64_t frame = row * per_row + c - lead;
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

struct LossCase {
  const char *name;
  std::vector<std::string> rack;  // kvda-racksim options
  std::string divisor;
  bool lost;         // data is lost, and the file and summary say so
  bool all_missing;  // every packet is cut short: no sample survives
};
void PrintTo(const LossCase &c, std::ostream *os) {
  *os << c.name;
}

class RecordLosses : public ::testing::TestWithParam<LossCase> {};

TEST_P(RecordLosses, SamplesAreTheRacksOrMarkedMissing) {
  const LossCase &c = GetParam();
  RackSim sim(c.rack);
  TempDir dir;
  const std::string file = dir.file("losses.h5");
  constexpr double kSeconds = 0.5;
  const ProcessResult p =
      kvda({"record", sim.address(), "-o", file, "--seconds", "0.5", "--divisor", c.divisor});
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err << sim.log();
  const RecordingFile r = read_hdf5_recording(file);
  EXPECT_EQ(r.end, "complete");
  const double frames = 48e6 / std::stod(c.divisor) * kSeconds;
  const bool v2 = r.attributes.at("rack_version").number() == 2;
  // Version 2 carries 16 bits a slot: model 17 (slot 1) does not fit it.
  const std::vector<int> slots = v2 ? std::vector<int>{0, 3} : std::vector<int>{0, 1, 3};
  size_t missing = 0;
  for (int s : slots) {
    const SlotTable &t = r.slot(s);
    EXPECT_EQ(t.rows, static_cast<size_t>(frames) / t.channels) << "slot " << s;
    size_t slot_missing = 0;
    for (size_t ch = 0; ch < t.channels; ++ch) {
      if (c.all_missing) {
        for (double x : t.column(ch))
          slot_missing += std::isnan(x) ? 1 : 0;
        continue;
      }
      EXPECT_EQ(samples_off_their_signal(t, ch, &slot_missing), 0u)
          << "slot " << s << " channel " << ch;
    }
    if (c.all_missing) {
      size_t first_present = t.rows;
      for (size_t row = 0; row < t.rows && first_present == t.rows; ++row)
        for (size_t ch = 0; ch < t.channels; ++ch)
          if (!std::isnan(t.at(row, ch))) first_present = row;
      EXPECT_EQ(slot_missing, t.rows * t.channels)
          << "slot " << s << " row " << first_present << " of " << t.rows << " has samples";
    }
    EXPECT_EQ(missing_outside_markers(r, t), 0u) << "slot " << s;
    missing += slot_missing;
  }
  if (c.lost) {
    EXPECT_GT(missing, 0u);
    EXPECT_EQ(r.attributes.at("data_lost").number(), 1);
    EXPECT_EQ(p.out.find("no data lost"), std::string::npos) << p.out;
  } else {
    EXPECT_EQ(missing, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RecordLosses,
    ::testing::Values(
        LossCase{"V2DropEvery100",
                 {"--rack-version", "2", "--fault", "drop-every=100"},
                 "960",
                 true,
                 false},
        LossCase{"V2Drop500", {"--rack-version", "2", "--fault", "drop=500"}, "960", true, false},
        LossCase{
            "V2DupEvery", {"--rack-version", "2", "--fault", "dup-every=50"}, "960", false, false},
        LossCase{"V2ReorderEvery",
                 {"--rack-version", "2", "--fault", "reorder-every=50"},
                 "960",
                 true,
                 false},
        LossCase{
            "V2Truncate", {"--rack-version", "2", "--fault", "truncate=146"}, "960", true, false},
        LossCase{"V2Pad", {"--rack-version", "2", "--fault", "pad=6"}, "960", true, false},
        LossCase{"V3StraySequence", {"--fault", "stray-seq=4000000000@100"}, "480", false, false}),
    [](const ::testing::TestParamInfo<LossCase> &i) { return std::string(i.param.name); });

// A lost packet right after packets whose every code is 0 (slot 0 driven far below its range):
// the rack's zeros stay samples, and only the lost packet's frames are missing.
TEST(RecordLosses, LostPacketAfterAllZeroPacketsIsMissingExactlyWhereItWas) {
  RackSim sim({"--signal", "0=const:-20", "--fault", "drop=300"});
  TempDir dir;
  const std::string file = dir.file("zeros.h5");
  const ProcessResult p =
      kvda({"record", sim.address(), "-o", file, "--seconds", "0.5", "--divisor", "480"});
  ASSERT_EQ(p.exit_code, 0) << p.out << p.err << sim.log();
  const RecordingFile r = read_hdf5_recording(file);
  const SlotTable &t = r.slot(0);
  ASSERT_EQ(t.rows * t.channels, 50000u);
  size_t missing = 0, wrong = 0;
  for (size_t ch = 0; ch < t.channels; ++ch) {
    const double low = t.at(0, ch);  // code 0 through this channel's calibration
    for (size_t row = 0; row < t.rows; ++row) {
      const std::uint64_t frame = row * t.channels + ch;
      const bool lost = frame >= 300 * 64 && frame < 301 * 64;
      if (std::isnan(t.at(row, ch))) {
        ++missing;
        wrong += lost ? 0 : 1;
      } else if (lost || t.at(row, ch) != low) {
        ++wrong;
      }
    }
  }
  EXPECT_EQ(missing, 64u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(r.attributes.at("data_lost").number(), 1);
  EXPECT_EQ(p.out.find("no data lost"), std::string::npos) << p.out;
}

}  // namespace
}  // namespace kvda::tooltest
