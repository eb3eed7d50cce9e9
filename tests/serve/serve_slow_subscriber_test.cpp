// A subscriber that stops reading for two seconds (SIGSTOP) while others keep up: the server
// drops blocks for it alone once its queue is full, and never slows down. The slow recorder's
// file has gap markers exactly where its missing blocks were, whole blocks each, with missing
// samples there and the rack's samples everywhere else; the fast recorder's file is whole; the
// slow monitor counts the dropped blocks, the fast one none; the server loses nothing.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "control_client.h"
#include "sent_samples.h"
#include "serve_process.h"
#include "sim_fixture.h"

namespace kvda::servetest {
namespace {

using tooltest::RecordingFile;
using tooltest::TempDir;

TEST(ServeSlowSubscriber, MissesBlocksAloneAndSeesExactlyWhich) {
  std::string address;
  auto rack = test::start_sim_rack(sim::RackConfig::default_rack(), &address);
  ASSERT_TRUE(rack);
  // 50000 frames/s in blocks of 128 frames; a subscriber may fall 200 blocks (half a second)
  // behind. That is far less than the slow ones' stop, and far more than the others fall behind
  // on a small, busy machine (an instrumented build of four subscribers, the server and the
  // rack on two processors).
  ServeProcess serve(address, {"--divisor", "960", "--hwm", "200"});
  ASSERT_TRUE(rack->wait_for([&] { return rack->counters().running; }, 10000));
  const SentSamples sent(*rack);
  const std::optional<nlohmann::json> described =
      request(serve.control(), {{"request", "describe"}});
  ASSERT_TRUE(described);
  const uint64_t block_frames = (*described)["stream"]["block_frames"];
  ASSERT_EQ(block_frames, 128u);

  TempDir dir;
  const std::vector<std::string> record = {"--seconds", "5"};
  std::vector<std::string> slow_record = record;
  slow_record.insert(slow_record.end(), {"--hwm", "20"});
  Process fast(record_from_argv(serve.publish(), dir.file("fast.h5"), record));
  Process slow(record_from_argv(serve.publish(), dir.file("slow.h5"), slow_record));
  const std::vector<std::string> once = {"--once", "--json", "--seconds", "4"};
  std::vector<std::string> slow_once = once;
  slow_once.insert(slow_once.end(), {"--hwm", "20"});
  Process fast_monitor(monitor_argv({serve.publish()}, once));
  Process slow_monitor(monitor_argv({serve.publish()}, slow_once));

  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  slow.send(SIGSTOP);
  slow_monitor.send(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  slow.send(SIGCONT);
  slow_monitor.send(SIGCONT);

  const ProcessResult rf = fast.wait(60), rs = slow.wait(60);
  const ProcessResult mf = fast_monitor.wait(60), ms = slow_monitor.wait(60);
  ASSERT_EQ(rf.exit_code, 0) << rf.out << rf.err;
  ASSERT_EQ(rs.exit_code, 0) << rs.out << rs.err;
  const RecordedSpan sf = recorded_span(rf.out), ss = recorded_span(rs.out);
  EXPECT_EQ(sf.missed_blocks, 0u) << rf.out;
  EXPECT_GT(ss.missed_blocks, 50u) << rs.out;
  EXPECT_EQ(ss.missed_frames, ss.missed_blocks * block_frames);

  const RecordingFile f = tooltest::read_hdf5_recording(dir.file("fast.h5"));
  const RecordingFile s = tooltest::read_hdf5_recording(dir.file("slow.h5"));
  EXPECT_TRUE(f.markers.empty());
  expect_sent(f, f, false, sent, sf.first_frame, [](uint64_t) { return false; });

  // The slow file's gaps: whole blocks of the run, lost data, as many frames as it missed.
  uint64_t marked = 0;
  std::vector<std::pair<uint64_t, uint64_t>> gaps;  // frames of the run
  for (const tooltest::RecordedMarker &m : s.markers) {
    const uint64_t frame = ss.first_frame + m.frame;
    EXPECT_EQ(m.kind, "lost");
    EXPECT_EQ(frame % block_frames, 0u) << m.frame;
    EXPECT_EQ(m.frames % block_frames, 0u) << m.frames;
    gaps.emplace_back(frame, frame + m.frames);
    marked += m.frames;
  }
  EXPECT_EQ(marked, ss.missed_frames);
  EXPECT_EQ(s.statistics.at("lost_frames"), static_cast<double>(ss.missed_frames));
  // Missing samples exactly in those blocks, the rack's samples everywhere else.
  expect_sent(s, s, false, sent, ss.first_frame, [&](uint64_t packet) {
    for (const auto &g : gaps) {
      if (packet * 64 >= g.first && packet * 64 < g.second) return true;
    }
    return false;
  });
  EXPECT_NE(rs.out.find("missed " + std::to_string(ss.missed_blocks) + " blocks"),
            std::string::npos)
      << rs.out;

  const nlohmann::json fm = monitored_stream(mf), sm = monitored_stream(ms);
  EXPECT_EQ(fm.value("dropped_blocks", -1), 0) << mf.out;
  EXPECT_GT(sm.value("dropped_blocks", 0), 50) << ms.out;
  EXPECT_EQ(sm.value("dropped_frames", 0),
            sm.value("dropped_blocks", 0) * static_cast<int64_t>(block_frames))
      << ms.out;

  // The server kept up with the rack all along.
  const std::optional<nlohmann::json> status = request(serve.control(), {{"request", "status"}});
  ASSERT_TRUE(status);
  EXPECT_EQ(
      (*status)["gaps"],
      nlohmann::json(
          {{"lost_frames", 0}, {"overrun_frames", 0}, {"invalid_frames", 0}, {"unknown_gaps", 0}}));
  EXPECT_EQ((*status)["statistics"]["lost_packets"], 0);
  EXPECT_EQ(serve.stop().exit_code, 0);
}

}  // namespace
}  // namespace kvda::servetest
