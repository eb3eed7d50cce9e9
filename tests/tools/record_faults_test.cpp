// `kvda record` when things go wrong: packets lost on the network (injected in the simulator),
// a file that cannot keep up (a pipe nobody reads for a while), with and without Ctrl-C, Ctrl-C
// in the middle, and a rack that disappears. Each time the summary and the file say what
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

// A CSV file that is a pipe nobody reads for a while: the file thread blocks writing it.
class BlockedPipe {
 public:
  explicit BlockedPipe(const std::string &path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("open " + path);
  }
  ~BlockedPipe() {
    if (fd_ >= 0) close(fd_);
  }
  // Reads everything until the writer closes its end (at most 60 s).
  std::string drain() {
    fcntl(fd_, F_SETFL, 0);
    std::string data;
    char buf[1 << 16];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The recording renamed the pipe to the final name: put what came through it there instead.
void keep_as_file(const std::string &path, const std::string &data) {
  std::remove(path.c_str());
  std::ofstream(path) << data;
}

// Rows of the slot behind the overrun markers are missing; they add up to the dropped frames.
void expect_dropped_rows_marked(const RecordingFile &rec, const SlotTable &t, size_t per_row) {
  EXPECT_GT(rec.statistics.at("dropped_frames"), 0);
  EXPECT_EQ(rec.statistics.at("overrun_frames"), rec.statistics.at("dropped_frames"));
  double marked = 0;
  for (const RecordedMarker &m : rec.markers) {
    if (m.kind != "overrun") continue;
    marked += m.frames;
    for (size_t row = (m.frame + per_row - 1) / per_row; row < (m.frame + m.frames) / per_row;
         ++row) {
      ASSERT_TRUE(all_missing(t, row)) << "row " << row << " of the gap at " << m.frame;
    }
  }
  EXPECT_EQ(marked, rec.statistics.at("dropped_frames"));
}

TEST(RecordFaults, AFileThatCannotKeepUpIsMarkedNeverSilent) {
  RackSim sim;
  TempDir dir;
  const std::string file = dir.file("run.csv");
  BlockedPipe pipe(dir.file("run-slot1.csv.part"));
  // 200000 frames/s of four words (3.2 MB/s): a queue of 1 MiB fills within half a second.
  Process p(kvda_argv({"record", sim.address(), "-o", file, "--seconds", "3", "--divisor", "240",
                       "--queue", "1", "--quiet"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string data = pipe.drain();
  const ProcessResult r = p.wait(60);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("frames dropped in"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DATA LOST"), std::string::npos) << r.out;
  keep_as_file(dir.file("run-slot1.csv"), data);
  const RecordingFile rec = read_csv_recording(file);
  EXPECT_EQ(rec.end, "complete");
  const SlotTable &t = rec.slot(1);
  EXPECT_EQ(t.rows, 3u * 12500);  // the time base holds: missing rows stand in for dropped ones
  expect_dropped_rows_marked(rec, t, 16);
#ifdef KVDA_TESTS_SANITIZED
  // Once the pipe is drained the file keeps up again; an instrumented writer may still fall
  // behind now and then at this rate, but rows of the last half second are written.
  bool written = false;
  for (size_t row = t.rows - t.rows / 6; row < t.rows && !written; ++row)
    written = !all_missing(t, row);
  EXPECT_TRUE(written);
#else
  EXPECT_FALSE(all_missing(t, t.rows - 1));  // once the pipe is drained the file keeps up
#endif
}

TEST(RecordFaults, CtrlCWithAFullQueueLeavesAValidInterruptedFile) {
  RackSim sim;
  TempDir dir;
  const std::string file = dir.file("run.csv");
  BlockedPipe pipe(dir.file("run-slot1.csv.part"));
  Process p(kvda_argv({"record", sim.address(), "-o", file, "--seconds", "60", "--divisor", "240",
                       "--queue", "1", "--quiet"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  p.send(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string data = pipe.drain();
  const ProcessResult r = p.wait(60);
  EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.err;
  EXPECT_NE(r.out.find("(CSV): interrupted"), std::string::npos) << r.out;
  keep_as_file(dir.file("run-slot1.csv"), data);
  const std::vector<std::string> files = files_in(dir.path());
  EXPECT_EQ(files.size(), 6u);  // four slots, the markers and the time base
  for (const std::string &f : files)
    EXPECT_EQ(f.find(".part"), std::string::npos) << f;
  const RecordingFile rec = read_csv_recording(file);
  EXPECT_EQ(rec.end, "interrupted");
  const size_t at = r.out.find(" frames at ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const size_t from = r.out.rfind(' ', at - 1) + 1;
  const double frames = std::stod(r.out.substr(from, at - from));
  EXPECT_GT(frames, 1.5 * 200000);
  EXPECT_LT(frames, 30.0 * 200000);
  const SlotTable &t = rec.slot(1);
  EXPECT_EQ(t.rows, static_cast<size_t>(frames / 16));
  expect_dropped_rows_marked(rec, t, 16);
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
  EXPECT_NE(r.out.find("INCOMPLETE: the recording failed after "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("no data lost"), std::string::npos) << r.out;
  const RecordingFile rec = read_hdf5_recording(file);
  EXPECT_EQ(rec.end, "failed");
  EXPECT_EQ(rec.attributes.at("complete").number(), 0);
  EXPECT_NE(rec.attributes.at("end_reason").text.find("no data from the rack"), std::string::npos);
  EXPECT_GT(rec.slot(0).rows, 0u);
}

// The rack serves one control connection: a kvda info while a recording runs takes the rack
// over and stops acquisition. The recording ends as failed and says what most likely happened;
// info notes that the rack was streaming, from the frames that reach it while it connects (the
// rack answers the identification 0.2 s late, so they surely come before the stop).
TEST(RecordFaults, ASecondClientEndsTheRecordingAndBothSaySo) {
  RackSim sim({"--fault", "delay=66:200"});
  TempDir dir;
  const std::string file = dir.file("run.h5");
  Process p(
      kvda_argv({"record", sim.address(), "-o", file, "--seconds", "60", "--divisor", "480"}));
  ASSERT_TRUE(wait_until(10, [&] { return file_exists(file + ".part"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcessResult info = kvda({"info", sim.address()}, 30);
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.err.find("kvda info: note: the rack was streaming when this connection opened: "
                          "another client was probably acquiring from it (or one was left "
                          "running). The rack serves one control connection at a time, so that "
                          "client has lost it, and its acquisition is now stopped.\n"),
            std::string::npos)
      << info.err;
  EXPECT_NE(info.out.find("kvda10a"), std::string::npos);
  const ProcessResult r = p.wait(30);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("kvda record: no data from the rack for 2.0 s; cannot stop acquisition: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("The rack's control connection is gone: another client (a kvda info, a "
                       "second recording) has most likely taken the rack over"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("INCOMPLETE: the recording failed after "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("no data lost"), std::string::npos) << r.out;
  const RecordingFile rec = read_hdf5_recording(file);
  EXPECT_EQ(rec.end, "failed");
  EXPECT_NE(rec.attributes.at("end_reason").text.find("another client"), std::string::npos);
  // The next connection finds the rack at rest: nothing to note.
  const ProcessResult quiet = kvda({"info", sim.address()}, 30);
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_TRUE(quiet.err.empty()) << quiet.err;
}

// Packets arrive but none fits what the library set up (the rack streams three of the four
// slots): the recording does not wait for ever, it fails and says why.
TEST(RecordFaults, PacketsThatNeverBecomeFramesEndTheRecording) {
  RackSim sim({"--fault", "stream-mask=7"});
  TempDir dir;
  const std::string file = dir.file("run.h5");
  const ProcessResult r = kvda({"record", sim.address(), "-o", file, "--seconds", "60"}, 30);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.err.find("kvda record: packets arrive from the rack ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" frames in the last 3.0 s), but none of them fits the slots and clock "
                       "that the library describes, so no frame of the recording came"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("INCOMPLETE: the recording failed after 0 of the 60000000 frames"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("no data lost"), std::string::npos) << r.out;
  EXPECT_EQ(read_hdf5_recording(file).end, "failed");
}

// Ctrl-C while kvda_init waits for a slow rack (every EEPROM read answered 4 s late, some
// forty seconds in all) ends the command at once with 128 + SIGINT, leaving no file.
TEST(RecordFaults, CtrlCEndsASlowConnectionAtOnce) {
  RackSim sim({"--fault", "delay=96:4000"});
  TempDir dir;
  const auto connections = [&] {
    const std::string log = sim.log();
    size_t n = 0;
    for (size_t at = log.find("control connection from"); at != std::string::npos;
         at = log.find("control connection from", at + 1)) {
      ++n;
    }
    return n;
  };
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"info", sim.address()},
        std::vector<std::string>{"record", sim.address(), "-o", dir.file("run.h5"), "--seconds",
                                 "1"}}) {
    const size_t before = connections();
    Process p(kvda_argv(args));
    ASSERT_TRUE(wait_until(10, [&] { return connections() > before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.send(SIGINT);
    // Far less than the next EEPROM read's delay: the command did not wait for the library.
    const ProcessResult r = p.wait(3);
    EXPECT_FALSE(r.timed_out) << args[0];
    EXPECT_EQ(r.exit_code, 128 + SIGINT) << args[0] << r.err;
    EXPECT_NE(r.err.find("kvda " + args[0] + ": interrupted"), std::string::npos) << r.err;
    EXPECT_TRUE(files_in(dir.path()).empty());
  }
}

}  // namespace
}  // namespace kvda::tooltest
