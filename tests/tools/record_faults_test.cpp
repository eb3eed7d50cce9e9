// `kvda record` when things go wrong: packets lost on the network (injected in the simulator),
// a reader that falls a whole ring behind (its output file is a pipe nobody reads for a while),
// Ctrl-C in the middle, and a rack that disappears. Each time the summary and the file say what
// happened, and the file stays readable with its time base intact.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "racksim.h"
#include "recording_file.h"

namespace kvda::tooltest {
namespace {

bool all_missing(const SlotTable &t, size_t row) {
  for (size_t c = 0; c < t.channels; ++c) {
    if (!std::isnan(t.at(row, c))) return false;
  }
  return true;
}

TEST(RecordFaults, LostPacketsShowInTheSummaryAndTheFile) {
  RackSim sim({"--fault", "drop-every=100"});
  TempDir dir;
  const std::string file = dir.file("lost.h5");
  const ProcessResult p =
      kvda({"record", sim.address(), "-o", file, "--seconds", "2", "--divisor", "480"});
  ASSERT_EQ(p.exit_code, 0) << p.err << sim.log();
  // 200000 frames are 3125 packets; every 100th is dropped.
  const RecordingFile r = read_hdf5_recording(file);
  const double lost = r.statistics.at("lost_packets");
  EXPECT_GE(lost, 30);
  EXPECT_NE(p.out.find("lost " + std::to_string(static_cast<long>(lost)) + ","), std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find("DATA LOST"), std::string::npos);
  EXPECT_GE(r.statistics.at("lost_frames"), 30 * 64);
  double marked = 0;
  const SlotTable &t = r.slot(1);  // 16 channels, 16 frames per row at this divisor
  EXPECT_EQ(t.rows, 200000u / 16);
  for (const RecordedMarker &m : r.markers) {
    ASSERT_EQ(m.kind, "lost");
    EXPECT_EQ(m.frame % 64, 0u);
    EXPECT_EQ(m.frames % 64, 0u);
    marked += m.frames;
    const size_t first = m.frame / 16, end = (m.frame + m.frames) / 16;
    for (size_t row = first; row < end && row < t.rows; ++row) {
      EXPECT_TRUE(all_missing(t, row)) << "row " << row;
    }
    if (first > 0) {
      EXPECT_FALSE(all_missing(t, first - 1));
    }
    if (end < t.rows) {
      EXPECT_FALSE(all_missing(t, end));
    }
  }
  EXPECT_EQ(marked, r.statistics.at("lost_frames"));
}

TEST(RecordFaults, AReaderAWholeRingBehindIsDetected) {
  RackSim sim;
  TempDir dir;
  const std::string file = dir.file("run.csv");
  // Slot 1's file is a pipe that nobody reads for two seconds: the tool blocks writing it while
  // the receiver goes round the smallest ring several times.
  const std::string pipe = dir.file("run-slot1.csv");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const int fd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // 200000 frames/s of four words: the smallest ring holds 1.3 s of them.
  Process p(kvda_argv({"record", sim.address(), "-o", file, "--seconds", "3", "--divisor", "240",
                       "--ring", "1048576", "--quiet"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  fcntl(fd, F_SETFL, 0);
  std::string data;
  char buf[1 << 16];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const ProcessResult r = p.wait(60);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("overwritten in the ring before they were read"), std::string::npos)
      << r.out;
  std::remove(pipe.c_str());
  std::ofstream(pipe) << data;
  const RecordingFile rec = read_csv_recording(file);
  EXPECT_EQ(rec.end, "complete");
  EXPECT_GT(rec.statistics.at("overrun_frames"), 0);
  const SlotTable &t = rec.slot(1);
  EXPECT_EQ(t.rows, 3u * 12500);  // the time base holds: missing rows stand in for lost ones
  double marked = 0;
  for (const RecordedMarker &m : rec.markers) {
    if (m.kind != "overrun") continue;
    marked += m.frames;
    EXPECT_TRUE(all_missing(t, m.frame / 16 + 1)) << m.frame;
  }
  EXPECT_EQ(marked, rec.statistics.at("overrun_frames"));
  EXPECT_FALSE(all_missing(t, t.rows - 1));
}

TEST(RecordFaults, CtrlCLeavesAValidFileThatSaysSo) {
  RackSim sim;
  TempDir dir;
  const std::string file = dir.file("run.h5");
  Process p(
      kvda_argv({"record", sim.address(), "-o", file, "--seconds", "60", "--divisor", "480"}));
  ASSERT_TRUE(wait_until(10, [&] { return file_exists(file + ".part"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  p.send(SIGINT);
  const ProcessResult r = p.wait(20);
  EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.err;
  EXPECT_NE(r.out.find("(HDF5): interrupted"), std::string::npos) << r.out;
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"run.h5"});
  const RecordingFile rec = read_hdf5_recording(file);
  EXPECT_EQ(rec.end, "interrupted");
  EXPECT_EQ(rec.attributes.at("complete").number(), 0);
  const double frames = rec.attributes.at("frames").number();
  EXPECT_GT(frames, 0.5 * 100000);
  EXPECT_LT(frames, 30.0 * 100000);
  EXPECT_EQ(rec.slot(1).rows, static_cast<size_t>(frames / 16));
  EXPECT_EQ(rec.slot(3).rows, static_cast<size_t>(frames / 4));
}

TEST(RecordFaults, ARackThatDisappearsEndsAFailedButReadableFile) {
  RackSim sim;
  TempDir dir;
  const std::string file = dir.file("run.h5");
  Process p(
      kvda_argv({"record", sim.address(), "-o", file, "--seconds", "60", "--divisor", "480"}));
  ASSERT_TRUE(wait_until(10, [&] { return file_exists(file + ".part"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  sim.kill_now();
  const ProcessResult r = p.wait(30);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("no data from the rack"), std::string::npos) << r.err;
  const RecordingFile rec = read_hdf5_recording(file);
  EXPECT_EQ(rec.end, "failed");
  EXPECT_EQ(rec.attributes.at("complete").number(), 0);
  EXPECT_NE(rec.attributes.at("end_reason").text.find("no data from the rack"), std::string::npos);
  EXPECT_GT(rec.slot(0).rows, 0u);
}

}  // namespace
}  // namespace kvda::tooltest
