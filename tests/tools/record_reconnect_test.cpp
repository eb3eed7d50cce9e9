// `kvda record --reconnect` against a simulator that is killed mid-recording: started again
// (one file, one reconnect gap as long as the outage, the signals right after it), started again
// as another rack (the recording stops and says why), or never again (Ctrl-C during the wait
// ends at once with a valid file).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "rack_signals.h"
#include "racksim.h"
#include "recording_file.h"

namespace kvda::tooltest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFrameRate = 100000;  // divisor 480

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::vector<std::string> record_args(const std::string &address, const std::string &file,
                                     const std::string &seconds) {
  return {"record",      address,           "-o", file, "--seconds", seconds, "--divisor", "480",
          "--reconnect", "--reconnect-for", "20"};
}

// The rows of `t` from `first` on.
SlotTable rows_from(const SlotTable &t, size_t first) {
  SlotTable out = t;
  out.rows = t.rows > first ? t.rows - first : 0;
  out.values.assign(t.values.begin() + static_cast<std::ptrdiff_t>(first * t.channels),
                    t.values.end());
  return out;
}

// Starts a recording and kills the simulator once a second of it is in.
struct Outage {
  std::unique_ptr<RackSim> sim = std::make_unique<RackSim>();
  std::string address = sim->address();
  TempDir dir;
  std::string file = dir.file("run.h5");
  std::unique_ptr<Process> recording;
  Clock::time_point killed;

  explicit Outage(const std::string &seconds) {
    recording = std::make_unique<Process>(kvda_argv(record_args(address, file, seconds)));
    if (!wait_until(10, [&] { return file_exists(file + ".part"); })) {
      throw std::runtime_error("the recording did not begin");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    sim->kill_now();
    killed = Clock::now();
  }
};

TEST(RecordReconnect, ARestartedRackGoesOnInTheSameFileBehindOneGap) {
  Outage o("5");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  o.sim = std::make_unique<RackSim>(std::vector<std::string>{}, o.address);
  // The outage ends when the new stream starts: the simulator says so.
  Clock::time_point streaming{};
  ASSERT_TRUE(wait_until(20, [&] {
    if (o.sim->log().find("stream started") == std::string::npos) return false;
    streaming = Clock::now();
    return true;
  }));
  const double outage = seconds_between(o.killed, streaming);
  const ProcessResult r = o.recording->wait(30);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("(HDF5): complete"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("outage at "), std::string::npos) << r.out;

  const RecordingFile rec = read_hdf5_recording(o.file);
  std::vector<RecordedMarker> gaps;
  for (const RecordedMarker &m : rec.markers) {
    if (m.kind != "sync" && m.kind != "ext_low" && m.kind != "ext_high") gaps.push_back(m);
  }
  ASSERT_EQ(gaps.size(), 1u);
  const RecordedMarker &gap = gaps[0];
  EXPECT_EQ(gap.kind, "reconnect");
  EXPECT_NEAR(gap.frames / kFrameRate, outage, 0.1 * outage);
  EXPECT_EQ(rec.statistics.at("reconnect_frames"), static_cast<double>(gap.frames));
  // The frame count goes on across the gap: the file spans the seconds asked.
  EXPECT_EQ(rec.attributes.at("frames").number(), 5 * kFrameRate);
  EXPECT_EQ(rec.timebase.at("valid").number(), 1);
#ifdef KVDA_TESTS_SANITIZED
  // The instrumented simulator paces from the host's clock but falls behind it, on two CPUs
  // shared with other instrumented tests by several per cent (seen: -35,000 ppm).
  EXPECT_NEAR(rec.timebase.at("rate_ppm").number(), 0, 50000);
#else
  EXPECT_NEAR(rec.timebase.at("rate_ppm").number(), 0, 200);
#endif

  // Data before the gap, missing samples in it, the simulator's sines after it.
  for (int s : {0, 3}) {
    const SlotTable &t = rec.slot(s);
    const size_t per_row = static_cast<size_t>(kFrameRate / t.sample_rate);
    const size_t first = gap.frame / per_row, end = (gap.frame + gap.frames) / per_row;
    ASSERT_LT(end + 1000, t.rows) << "slot " << s;
    EXPECT_FALSE(std::isnan(t.at(first - 1, 0)));
    for (size_t row = first; row < end; row += 97)
      EXPECT_TRUE(std::isnan(t.at(row, 0))) << "slot " << s << " row " << row;
    const SlotTable after = rows_from(t, end);
    for (double v : after.values)
      ASSERT_FALSE(std::isnan(v)) << "slot " << s;
    expect_default_signals(after);
  }
}

TEST(RecordReconnect, ARackThatComesBackWithAnotherModuleStopsTheRecording) {
  Outage o("30");
  o.sim = std::make_unique<RackSim>(std::vector<std::string>{"--slot", "1=17:OTHER-7"}, o.address);
  const ProcessResult r = o.recording->wait(30);
  EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
  const std::string why =
      "came back as another rack: slot 1 holds kvda17 serial OTHER-7, not "
      "kvda17 serial SIM17-00002";
  EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  const RecordingFile rec = read_hdf5_recording(o.file);
  EXPECT_EQ(rec.end, "failed");
  EXPECT_NE(rec.attributes.at("end_reason").text.find(why), std::string::npos);
  for (const RecordedMarker &m : rec.markers)
    EXPECT_NE(m.kind, "reconnect");
  EXPECT_GT(rec.slot(1).rows, 0u);
}

TEST(RecordReconnect, CtrlCWhileWaitingForTheRackEndsAtOnceWithAValidFile) {
  Outage o("30");
  ASSERT_TRUE(wait_until(
      10, [&] { return o.recording->err_so_far().find("connecting again") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // inside the first wait
  const Clock::time_point asked = Clock::now();
  o.recording->send(SIGINT);
  const ProcessResult r = o.recording->wait(10);
  // The wait ends within its 20 ms poll; the rest is closing the file and the process (slow
  // under the thread sanitizer). Without the signal it would go on trying for 20 s.
  EXPECT_LT(seconds_between(asked, Clock::now()), 1.5);
  EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.err;
  EXPECT_NE(r.out.find("(HDF5): interrupted"), std::string::npos) << r.out;
  const RecordingFile rec = read_hdf5_recording(o.file);
  EXPECT_EQ(rec.end, "interrupted");
  EXPECT_GT(rec.slot(0).rows, 0u);
  EXPECT_EQ(files_in(o.dir.path()), std::vector<std::string>{"run.h5"});
}

}  // namespace
}  // namespace kvda::tooltest
