// `kvda record` against a simulated rack that loses, repeats, reorders, cuts or pads datagrams,
// or sends one with a stray sequence number: every sample in the file is the rack's own or
// missing (NaN) behind a marker of the gap, the rows keep the time base (rows == frames), and a
// file with a loss says so (data_lost, never "no data lost" in the summary).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "rack_signals.h"
#include "racksim.h"
#include "recording_file.h"

namespace kvda::tooltest {
namespace {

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
      EXPECT_EQ(samples_off_their_signal(r, t, ch, &slot_missing), 0u)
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
        LossCase{"V3StraySequence", {"--fault", "stray-seq=4000000000@100"}, "480", false, false},
        // Every datagram cut short: the recording's first packet and the one it ends inside
        // are stand-ins too.
        LossCase{"V3Truncate700", {"--fault", "truncate=700"}, "480", true, true},
        LossCase{"V3Truncate11", {"--fault", "truncate=11"}, "480", true, true}),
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

// A version-2 receiver starved: the recorder stopped for 0.8 s at the rack's fastest clock, so
// the socket's buffer overflows and whole counter periods go by unseen. What reaches the file
// is the rack's own or missing behind a marker, the rows keep the frames, and the file and the
// summary say that data was lost (a gap of unknown length also that the time after it is
// uncertain).
TEST(RecordLosses, AVersionTwoReceiverStoppedForAWhileMarksWhatItMissed) {
  RackSim sim({"--rack-version", "2"});
  TempDir dir;
  const std::string file = dir.file("starved.h5");
  const char *divisor = "192";
  constexpr unsigned kFrames = 500000;
  constexpr int kStopMs = 800;
  Process p(
      kvda_argv({"record", sim.address(), "-o", file, "--seconds", "2", "--divisor", divisor}));
  ASSERT_TRUE(wait_until(10, [&] { return sim.log().find("start") != std::string::npos; }))
      << sim.log();
  // Stopped once the reader's time fit stands (it needs a few tenths of a second of looks).
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  p.send(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(kStopMs));
  p.send(SIGCONT);
  const ProcessResult result = p.wait(60);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err << sim.log();
  const RecordingFile r = read_hdf5_recording(file);
  size_t missing = 0;
  for (int s : {0, 3}) {
    const SlotTable &t = r.slot(s);
    EXPECT_EQ(t.rows, kFrames / t.channels) << "slot " << s;
    for (size_t ch = 0; ch < t.channels; ++ch)
      EXPECT_EQ(samples_off_their_signal(r, t, ch, &missing), 0u)
          << "slot " << s << " channel " << ch;
    EXPECT_EQ(missing_outside_markers(r, t), 0u) << "slot " << s;
  }
  EXPECT_NE(result.out.find("uncertain"), std::string::npos) << result.out;
  EXPECT_EQ(r.attributes.at("data_lost").number(), 1);
  EXPECT_EQ(result.out.find("no data lost"), std::string::npos) << result.out;
  const auto is_unknown = [](const RecordedMarker &m) { return m.kind == "lost_unknown"; };
  const auto unknown = std::find_if(r.markers.begin(), r.markers.end(), is_unknown);
  ASSERT_NE(unknown, r.markers.end());
  // The stop overflowed the socket's buffer: the gap is longer than the frame counter tells,
  // and host time gives its length. Each gap of unknown length starts the time fit afresh, and
  // an instrumented receiver on a busy machine can lose datagrams in such numbers all along
  // (seen: 26 such gaps) that no fit stands when the stop's gap comes; that gap is then marked
  // without an estimate.
  const auto unknown_gaps = std::count_if(r.markers.begin(), r.markers.end(), is_unknown);
#ifdef KVDA_TESTS_SANITIZED
  const bool fit_could_stand = unknown_gaps == 1;
#else
  const bool fit_could_stand = true;
#endif
  if (fit_could_stand) {
    EXPECT_GT(missing, 0u) << unknown_gaps << " gaps of unknown length\n" << result.out;
  }
#ifndef KVDA_TESTS_SANITIZED
  // Host time gave the gap its length: the looks at the ring after it lie on the line of those
  // before it (the earliest of each side; the gap itself is several tenths of a second), so the
  // frames after the gap keep their time. Within 0.15 s: the look that finds the gap may find
  // the receiver still working off the datagrams that queued while it was stopped, which makes
  // the estimate long by their age. That holds where the rack keeps the
  // host's time; an instrumented simulator on a busy machine sends at a fraction of its rate
  // and in bursts, so that no time line runs through its frames.
  double before = 1e300, after = 1e300;
  for (const auto &[frame, ns] : r.looks) {
    const double lead = static_cast<double>(ns) * 1e-9 - static_cast<double>(frame) / 250000.0;
    double &side = frame <= unknown->frame ? before : after;
    side = std::min(side, lead);
  }
  ASSERT_LT(before, 1e300);
  ASSERT_LT(after, 1e300);
  EXPECT_NEAR(after, before, 0.15) << result.out;
#endif
}

}  // namespace
}  // namespace kvda::tooltest
