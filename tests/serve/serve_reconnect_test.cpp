// kvda serve --reconnect: the rack (a simulator process) is killed and started again while a
// subscriber records; the run goes on, the subscriber's file holds one reconnect gap as long as
// the outage, and the samples after it are the simulator's signals.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "rack_signals.h"
#include "racksim.h"
#include "recording_file.h"
#include "serve_process.h"

namespace kvda::servetest {
namespace {

using Clock = std::chrono::steady_clock;
using tooltest::RackSim;
using tooltest::RecordedMarker;
using tooltest::RecordingFile;
using tooltest::SlotTable;
using tooltest::TempDir;

// Kills the simulator process in the middle of a recording, starts another on the same address,
// and times the outage on the steady clock. Server and recorder run through both, and the recorder
// must finish before the server is stopped. The HDF5 file is then checked against that measured
// time.
TEST(ServeReconnect, SubscribersSeeTheReconnectGapAndTheStreamGoesOn) {
  auto sim = std::make_unique<RackSim>();
  const std::string address = sim->address();
  ServeProcess serve(address, {"--divisor", "480", "--reconnect", "--reconnect-for", "20"});
  TempDir dir;
  const std::string file = dir.file("served.h5");
  Process rec(record_from_argv(serve.publish(), file, {"--seconds", "7"}));
  ASSERT_TRUE(tooltest::wait_until(10, [&] { return tooltest::file_exists(file + ".part"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  sim->kill_now();
  const Clock::time_point killed = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The new simulator is constructed before the assignment destroys the old object, so the old
  // process has to be dead by now for the address to be free.
  sim = std::make_unique<RackSim>(std::vector<std::string>{}, address);
  Clock::time_point streaming{};
  ASSERT_TRUE(tooltest::wait_until(20, [&] {
    if (!contains(sim->log(), "stream started")) return false;
    streaming = Clock::now();
    return true;
  }));
  const double outage = std::chrono::duration<double>(streaming - killed).count();

  const ProcessResult r = rec.wait(40);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const ProcessResult s = serve.stop();
  EXPECT_TRUE(contains(s.err, "connecting again")) << s.err;
  EXPECT_TRUE(contains(s.err, "the stream is back after")) << s.err;

  const RecordingFile f = tooltest::read_hdf5_recording(file);
  EXPECT_EQ(f.end, "complete");
  std::vector<RecordedMarker> gaps;
  for (const RecordedMarker &m : f.markers) {
    // Markers that cover no frames are not gaps in the data.
    if (m.frames != 0) gaps.push_back(m);
  }
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].kind, "reconnect");
  // Divisor 480 gives 100000 frames/s, so an outage of 1.5 s should be about 150000 frames, give
  // or take 15000.
  EXPECT_NEAR(gaps[0].frames / 100000.0, outage, 0.1 * outage);
  for (int slot : {1, 3}) {
    const SlotTable &t = f.slot(slot);
    const size_t per_row = static_cast<size_t>(100000 / t.sample_rate);
    // First row after the gap: at 50000 samples/s a row spans 2 frames, so a gap ending at frame
    // 270000 gives row 135000.
    const size_t end = (gaps[0].frame + gaps[0].frames) / per_row;
    // Also keeps the unsigned subtraction below from wrapping.
    ASSERT_LT(end + 1000, t.rows);
    SlotTable after = t;
    after.rows = t.rows - end;
    // Values lie row by row, hence the offset of end times channels.
    after.values.assign(t.values.begin() + static_cast<std::ptrdiff_t>(end * t.channels),
                        t.values.end());
    for (double v : after.values)
      ASSERT_FALSE(std::isnan(v)) << "slot " << slot;
    tooltest::expect_default_signals(after);
  }
}

}  // namespace
}  // namespace kvda::servetest
