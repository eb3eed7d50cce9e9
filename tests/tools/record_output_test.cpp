// Where `kvda record` writes, run as a process against kvda-racksim: files under NAME.part until
// the recording is finished; a full disk (a small tmpfs mounted for the test) ends the recording
// with a clear message, exit status 1 and the .part file kept, never a broken file under the
// final name or a crash; outputs that must not be written are refused before the rack is
// touched; and --format null writes nothing.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "racksim.h"
#include "recording_file.h"

namespace kvda::tooltest {
namespace {

std::vector<std::string> sorted_files(const std::string &dir) {
  std::vector<std::string> names = files_in(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A tmpfs of a few MiB, mounted for the test and detached after it.
class SmallDisk {
 public:
  SmallDisk() {
    if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=2m") != 0) {
      throw std::runtime_error("cannot mount a tmpfs (the test needs root)");
    }
  }
  ~SmallDisk() { umount2(dir_.path().c_str(), MNT_DETACH); }
  std::string file(const std::string &name) const { return dir_.file(name); }
  std::vector<std::string> files() const { return sorted_files(dir_.path()); }

 private:
  TempDir dir_;
};

TEST(RecordOutput, AFullDiskKeepsThePartFileAndSaysSo) {
  struct Case {
    const char *name;
    std::vector<std::string> parts;
  };
  const Case cases[] = {{"run.h5", {"run.h5.part"}},
                        {"run.csv",
                         {"run-markers.csv.part", "run-slot0.csv.part", "run-slot1.csv.part",
                          "run-slot2.csv.part", "run-slot3.csv.part", "run-timebase.csv.part"}}};
  RackSim sim;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk;
    const std::string file = disk.file(c.name);
    const ProcessResult p = kvda({"record", sim.address(), "-o", file, "--seconds", "5", "-q"});
    EXPECT_EQ(p.signal, 0);
    EXPECT_EQ(p.exit_code, 1) << p.err << p.out;
    EXPECT_NE(p.err.find("No space left on device"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("what was recorded is kept in "), std::string::npos) << p.err;
    for (const std::string &part : c.parts)
      EXPECT_NE(p.err.find(disk.file(part)), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("HDF5-DIAG"), std::string::npos) << p.err;
    EXPECT_EQ(p.out.find("no data lost"), std::string::npos) << p.out;
    EXPECT_EQ(disk.files(), c.parts);
  }
}

TEST(RecordOutput, CsvFilesHaveTheirNamesOnlyWhenComplete) {
  RackSim sim;
  TempDir dir;
  const std::string file = dir.file("run.csv");
  Process p(kvda_argv(
      {"record", sim.address(), "-o", file, "--seconds", "30", "--divisor", "480", "--quiet"}));
  ASSERT_TRUE(wait_until(10, [&] { return file_exists(dir.file("run-slot3.csv.part")); }));
  // Killed once rows are being written (an instrumented writer takes longer to start).
  EXPECT_TRUE(
      wait_until(20, [&] { return read_text(dir.file("run-slot1.csv.part")).size() > 10000u; }));
  p.send(SIGKILL);
  p.wait(20);
  const std::vector<std::string> parts = {"run-markers.csv.part", "run-slot0.csv.part",
                                          "run-slot1.csv.part",   "run-slot2.csv.part",
                                          "run-slot3.csv.part",   "run-timebase.csv.part"};
  EXPECT_EQ(sorted_files(dir.path()), parts);
  EXPECT_GT(read_text(dir.file("run-slot1.csv.part")).size(), 10000u);
}

TEST(RecordOutput, OutputsRefusedBeforeTheRackIsTouched) {
  RackSim sim;
  TempDir dir;
  std::ofstream(dir.file("old.h5")) << "old";
  std::ofstream(dir.file("old-slot5.csv")) << "old";
  ASSERT_EQ(mkdir(dir.file("d.h5").c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  const Case cases[] = {
      {{"-o", dir.file("d.h5")}, "is a directory"},
      {{"-o", dir.file("d.h5"), "--format", "csv"}, "is a directory"},
      {{"-o", dir.file("old.h5")}, "old.h5 exists; give --overwrite (-f) to replace it"},
      {{"-o", dir.file("old.csv")}, "old-slot5.csv exists; give --overwrite (-f)"},
      {{"-o", "-", "--format", "csv"}, "-o -: recordings are files"},
      {{}, "give the output file: -o FILE"},
      {{"-o", dir.file("x.csv"), "--compression", "small"}, "applies to HDF5 files only"},
      {{"-o", dir.file("x.h5"), "--queue", "0.5"}, "--queue must be 1 to 65536 MiB"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"record", sim.address(), "--seconds", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult p = kvda(args);
    EXPECT_EQ(p.exit_code, 2) << c.message << "\n" << p.err;
    EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
  }
  EXPECT_EQ(sim.log().find("control connection"), std::string::npos) << sim.log();
  EXPECT_EQ(read_text(dir.file("old.h5")), "old");

  // With --overwrite the old file is replaced by the recording.
  const ProcessResult p =
      kvda({"record", sim.address(), "-o", dir.file("old.h5"), "--frames", "10000", "-f", "-q"});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(read_hdf5_recording(dir.file("old.h5")).end, "complete");
}

TEST(RecordOutput, TheNullFormatWritesNothing) {
  RackSim sim;
  TempDir dir;
  const ProcessResult p =
      run({tool_path(), "record", sim.address(), "--format", "null", "--seconds", "1", "--quiet"},
          60, dir.path());
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_NE(p.out.find("Recorded nothing (--format null) (null): complete"), std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find("writer: "), std::string::npos) << p.out;
  EXPECT_TRUE(files_in(dir.path()).empty());
}

}  // namespace
}  // namespace kvda::tooltest
