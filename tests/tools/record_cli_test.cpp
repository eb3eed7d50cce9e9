// `kvda record` run as a process against kvda-racksim's default rack, read back in the test:
// HDF5 at the rack's fastest clock (decimated slots included), CSV with edited channel counts
// and ranges, and converter codes. The simulator's sines come back in amplitude and frequency
// within the tolerances of rack_signals.h, in channel order, with as many rows as the duration
// and each slot's rate give.
#include <gtest/gtest.h>

#include <cmath>

#include "rack_signals.h"
#include "racksim.h"
#include "recording_file.h"
#include "sine_fit.h"

namespace kvda::tooltest {
namespace {

// Every lost packet within the recording is a zero-filled 64-frame gap in the file (the count
// also takes those lost after the last recorded frame), and nothing else is missing.
void expect_consistent_gaps(const RecordingFile &r) {
  const double lost_frames = r.statistics.at("lost_frames");
  EXPECT_LE(lost_frames, 64 * r.statistics.at("lost_packets"));
  EXPECT_EQ(std::fmod(lost_frames, 64), 0);
  EXPECT_EQ(r.statistics.at("overrun_frames"), 0);
  EXPECT_EQ(r.statistics.at("invalid_frames"), 0);
}

// "YYYY-MM-DDThh:mm:ss.mmmZ"
bool is_utc_millis(const std::string &t) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (shape[i] == 'd' ? !digit : t[i] != shape[i]) return false;
  }
  return true;
}

TEST(RecordCli, Hdf5AtTheFastestClock) {
  RackSim sim;
  TempDir dir;
  const std::string file = dir.file("run.h5");
  const ProcessResult p = kvda({"record", sim.address(), "-o", file, "--seconds", "1.5"});
  ASSERT_EQ(p.exit_code, 0) << p.err << sim.log();
  EXPECT_NE(p.out.find("Recorded " + file + " (HDF5): complete"), std::string::npos) << p.out;
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"run.h5"});

  const RecordingFile r = read_hdf5_recording(file);
  EXPECT_EQ(r.end, "complete");
  EXPECT_EQ(r.attributes.at("complete").number(), 1);
  EXPECT_EQ(r.attributes.at("identification").text, "RT_RACK_v3. kvda-racksim");
  EXPECT_EQ(r.attributes.at("rack_version").number(), 3);
  EXPECT_EQ(r.attributes.at("library_version").text, "3.3");
  EXPECT_EQ(r.attributes.at("clock_divisor").number(), 48);
  EXPECT_EQ(r.attributes.at("frame_rate_hz").number(), 1e6);
  EXPECT_EQ(r.attributes.at("frames").number(), 1.5e6);
  EXPECT_TRUE(is_utc_millis(r.attributes.at("start_time_utc").text))
      << r.attributes.at("start_time_utc").text;
#ifdef KVDA_TESTS_SANITIZED
  // An instrumented receiver and simulator on a small machine may lose packets at the fastest
  // clock: then they are marked, and every sample there is the simulator's (checked below).
  for (const RecordedMarker &m : r.markers)
    EXPECT_EQ(m.kind, "lost") << m.frame;
#else
  EXPECT_TRUE(r.markers.empty());
#endif
  expect_consistent_gaps(r);

  struct Slot {
    int slot;
    const char *model, *serial;
    size_t channels;
    double rate;
    bool decimated;
  };
  const Slot expected[] = {{0, "kvda10a", "SIM10A-00001", 16, 31250, true},
                           {1, "kvda17", "SIM17-00002", 16, 62500, false},
                           {2, "kvda85a", "SIM85A-00003", 16, 31250, true},
                           {3, "kvda34", "SIM34-00004", 4, 125000, true}};
  ASSERT_EQ(r.slots.size(), 4u);
  for (const Slot &e : expected) {
    const SlotTable &t = r.slot(e.slot);
    EXPECT_EQ(t.attributes.at("model").text, e.model);
    EXPECT_EQ(t.attributes.at("serial").text, e.serial);
    EXPECT_EQ(t.attributes.at("decimated").number(), e.decimated ? 1 : 0);
    EXPECT_EQ(t.channels, e.channels);
    EXPECT_EQ(t.sample_rate, e.rate);
    EXPECT_EQ(t.rows, static_cast<size_t>(1.5 * e.rate)) << "slot " << e.slot;
    EXPECT_EQ(t.attributes.at("channel_range").numbers, std::vector<double>(e.channels, 0));
    EXPECT_EQ(t.attributes.at("calibration_scale").numbers.size(), e.channels);
    EXPECT_EQ(t.attributes.at("range_hi").numbers.size(), e.channels);
    if (r.markers.empty()) {
      expect_default_signals(t);
    } else {
      size_t missing = 0;
      for (size_t c = 0; c < t.channels; ++c)
        EXPECT_EQ(samples_off_their_signal(r, t, c, &missing), 0u) << "slot " << e.slot;
      EXPECT_EQ(missing_outside_markers(r, t), 0u) << "slot " << e.slot;
    }
  }
  EXPECT_NEAR(r.slot(0).attributes.at("range_hi").numbers[0], 10.24, 1e-6);
  EXPECT_NEAR(r.slot(3).attributes.at("range_lo").numbers[0], -1.666, 1e-6);
  expect_bridge_offsets(r.slot(2));
}

TEST(RecordCli, CsvWithChannelCountsAndRanges) {
  RackSim sim;
  TempDir dir;
  const std::string file = dir.file("run.csv");
  const ProcessResult p = kvda({"record", sim.address(), "-o", file, "--seconds", "2", "--divisor",
                                "480", "--channels", "0=4", "--range", "1=1", "--range", "1:5=0"});
  ASSERT_EQ(p.exit_code, 0) << p.err << sim.log();
  const std::vector<std::string> files = files_in(dir.path());
  EXPECT_EQ(files.size(), 6u);  // four slots, the markers and the time base
  const RecordingFile r = read_csv_recording(file);
  EXPECT_EQ(r.end, "complete");
  expect_consistent_gaps(r);
  // 100000 frames/s; no slot is decimated at this divisor.
  struct Slot {
    int slot;
    size_t channels, rows;
  };
  for (const Slot e :
       {Slot{0, 4, 50000}, Slot{1, 16, 12500}, Slot{2, 16, 12500}, Slot{3, 4, 50000}}) {
    const SlotTable &t = r.slot(e.slot);
    EXPECT_EQ(t.channels, e.channels) << "slot " << e.slot;
    EXPECT_EQ(t.rows, e.rows) << "slot " << e.slot;
    EXPECT_NEAR(t.sample_rate, e.rows / 2.0, 1e-6 * e.rows);
    expect_default_signals(t);
  }
  // Slot 1 in range 1 (+-5.12) but channel 5, which went back to range 0: the values come
  // through each channel's own calibration pair, so the sines above are the same.
  const std::string slot1 = read_text(dir.file("run-slot1.csv"));
  EXPECT_NE(slot1.find("\n# 4,1,-5.12,5.12,0,"), std::string::npos);
  EXPECT_NE(slot1.find("\n# 5,0,-10.24,10.24,0,"), std::string::npos);
  EXPECT_NE(slot1.find("\n# 6,1,-5.12,5.12,0,"), std::string::npos);
}

// 200000 frames of converter codes (--raw) at 100000 frames/s from a rack with these options.
RecordingFile raw_recording(const std::vector<std::string> &rack_options) {
  RackSim sim(rack_options);
  TempDir dir;
  const std::string file = dir.file("codes.h5");
  const ProcessResult p = kvda({"record", sim.address(), "-o", file, "--frames", "200000",
                                "--divisor", "480", "--raw", "--quiet"});
  EXPECT_EQ(p.exit_code, 0) << p.err;
  return read_hdf5_recording(file);
}

TEST(RecordCli, RawKeepsConverterCodes) {
  const RecordingFile r = raw_recording({});
  EXPECT_EQ(r.attributes.at("values").text, "converter codes");
  EXPECT_EQ(r.attributes.at("frames").number(), 200000);
  const SlotTable &t = r.slot(1);
  EXPECT_EQ(t.rows, 200000u / 16);
  const double scale = t.attributes.at("calibration_scale").numbers[0];
  const double offset = t.attributes.at("calibration_offset").numbers[0];
  double lowest = 1e9, highest = -1;
  std::vector<double> values;
  for (double code : t.column(0)) {
    ASSERT_EQ(code, std::floor(code));
    lowest = std::min(lowest, code);
    highest = std::max(highest, code);
    values.push_back(code * scale + offset);
  }
  EXPECT_GE(lowest, 0);
  EXPECT_LT(highest, 1 << 18);  // model 17: 18-bit codes
  SlotTable converted = t;
  converted.channels = 1;
  converted.values = values;
  expect_default_signals(converted);
}

// A fifth module whose own divisor (192) is more than twice the rack's clock (48): the clock
// stays at 48, the lowest divisor the rack then takes is 96, and every slot runs decimated, so
// no slot has a word in the odd frames. The recording still ends with every slot's rows.
TEST(RecordCli, EverySlotDecimated) {
  RackSim sim({"--slot", "4=10:SER4"});
  TempDir dir;
  const std::string file = dir.file("run.h5");
  const ProcessResult p = kvda({"record", sim.address(), "-o", file, "--seconds", "0.5"}, 30);
  ASSERT_EQ(p.exit_code, 0) << p.err << sim.log();
  const RecordingFile r = read_hdf5_recording(file);
  EXPECT_EQ(r.end, "complete");
  EXPECT_EQ(r.attributes.at("clock_divisor").number(), 48);
  expect_consistent_gaps(r);
  for (int s : {0, 1, 2, 4}) {
    EXPECT_EQ(r.slot(s).attributes.at("decimated").number(), 1) << "slot " << s;
    EXPECT_EQ(r.slot(s).rows, 500000u / 32) << "slot " << s;
  }
  EXPECT_EQ(r.slot(3).rows, 500000u / 8);
  for (int s : {0, 1, 3})
    expect_default_signals(r.slot(s));
  // The new module carries the simulator's sines for a fresh slot: range 0 (+-10 V) / 8 high,
  // 5 + 2.5 c Hz, around 0.
  const SlotTable &t = r.slot(4);
  for (size_t c = 0; c < t.channels; ++c) {
    const SineFit fit = fit_sine(t.column(c), t.sample_rate);
    EXPECT_NEAR(fit.frequency, 5 + 2.5 * c, (5 + 2.5 * c) * kFrequencyTolerance) << c;
    EXPECT_NEAR(fit.amplitude, 2.5, 2.5 * kAmplitudeTolerance) << c;
    EXPECT_NEAR(fit.mean, 0, kMeanTolerance) << c;
  }
}

// --raw records a slot whose calibration is unusable (its image could not be read, or holds a
// NaN pair): codes need no pairs, and they carry the slot's signals.
TEST(RecordCli, RawCodesOfSlotsWithoutCalibration) {
  const RecordingFile r =
      raw_recording({"--fault", "image-fail=3", "--eeprom-pair", "1:2:0=nan:0"});
  EXPECT_EQ(r.end, "complete");
  for (const auto &[slot, channel] : {std::pair<int, size_t>{3, 1}, {1, 2}}) {
    const SlotTable &t = r.slot(slot);
    EXPECT_EQ(t.rows, 200000u / t.channels);
    const SineFit fit = fit_sine(t.column(channel), t.sample_rate);
    const double f = default_rack_signal(slot, static_cast<int>(channel)).frequency;
    EXPECT_NEAR(fit.frequency, f, f * kFrequencyTolerance) << "slot " << slot;
    EXPECT_GT(fit.amplitude, 1000) << "slot " << slot << ": codes, not values";
  }
}

}  // namespace
}  // namespace kvda::tooltest
