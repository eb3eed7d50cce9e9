// `kvda record` keeps the stream's markers at the frames where they stand (external sync from
// the simulator, sync requests of its own), and records from a version-2 rack as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rack_signals.h"
#include "racksim.h"
#include "recording_file.h"

namespace kvda::tooltest {
namespace {

TEST(RecordStreams, MarkersStandAtTheirFrames) {
  // External sync high for the first 250 of every 1000 frames of the stream.
  RackSim sim({"--fault", "ext-sync-period=1000:250"});
  TempDir dir;
  const std::string file = dir.file("markers.h5");
  const ProcessResult p = kvda({"record", sim.address(), "-o", file, "--frames", "100000",
                                "--divisor", "480", "--sync-every", "0.2"});
  ASSERT_EQ(p.exit_code, 0) << p.err << sim.log();
  const RecordingFile r = read_hdf5_recording(file);
  size_t high = 0, low = 0, sync = 0;
  for (const RecordedMarker &m : r.markers) {
    if (m.kind == "ext_high") {
      ++high;
      EXPECT_EQ(m.frame % 1000, 0u) << m.frame;
    } else if (m.kind == "ext_low") {
      ++low;
      EXPECT_EQ(m.frame % 1000, 250u) << m.frame;
    } else if (m.kind == "sync") {
      ++sync;
      EXPECT_EQ(m.frame % 64, 0u) << "a sync marker opens a packet: " << m.frame;
    } else {
      ADD_FAILURE() << "unexpected marker " << m.kind << " at " << m.frame;
    }
    EXPECT_EQ(m.frames, 0u);
  }
  EXPECT_EQ(low, 100u);
  // The first frame may or may not give a marker, depending on what the library saw before.
  EXPECT_GE(high, 99u);
  EXPECT_LE(high, 100u);
  EXPECT_GE(sync, 3u);
  EXPECT_LE(sync, 5u);
  EXPECT_NE(p.out.find("markers: " + std::to_string(sync) + " sync, 100 external sync low"),
            std::string::npos)
      << p.out;
}

TEST(RecordStreams, AVersionTwoRack) {
  RackSim sim({"--rack-version", "2"});
  TempDir dir;
  const std::string file = dir.file("v2.h5");
  const std::vector<std::string> divisor = {"--divisor", "192"};
  constexpr unsigned kRate = 250000;
  std::vector<std::string> args = {"record", sim.address(), "-o", file, "--seconds", "1"};
  args.insert(args.end(), divisor.begin(), divisor.end());
  const ProcessResult p = kvda(args);
  ASSERT_EQ(p.exit_code, 0) << p.err << sim.log();
  const RecordingFile r = read_hdf5_recording(file);
  EXPECT_EQ(r.end, "complete");
  EXPECT_EQ(r.attributes.at("rack_version").number(), 2);
  EXPECT_EQ(r.attributes.at("frame_rate_hz").number(), kRate);
  EXPECT_EQ(r.slot(0).rows, kRate / 16);
  EXPECT_EQ(r.slot(3).rows, kRate / 4);
  // The version-2 stream carries 16 bits a slot: model 17's 18-bit codes do not fit it, so only
  // the 16-bit modules are compared with their signals, sample by sample: each one the rack's,
  // or missing inside a gap marker (a receiver slowed down by a sanitizer may lose frames, and
  // then the file must say so).
  size_t missing = 0;
  for (int s : {0, 3}) {
    const SlotTable &t = r.slot(s);
    for (size_t c = 0; c < t.channels; ++c)
      EXPECT_EQ(samples_off_their_signal(r, t, c, &missing), 0u)
          << "slot " << s << " channel " << c;
    EXPECT_EQ(missing_outside_markers(r, t), 0u) << "slot " << s;
  }
  // A gap of unknown length is data lost, even where host time puts it at no frames.
  const bool lost =
      missing > 0 || std::any_of(r.markers.begin(), r.markers.end(),
                                 [](const RecordedMarker &m) { return m.kind == "lost_unknown"; });
  EXPECT_EQ(r.attributes.at("data_lost").number(), lost ? 1 : 0);
  EXPECT_EQ(p.out.find("no data lost") == std::string::npos, lost) << p.out;
}

}  // namespace
}  // namespace kvda::tooltest
