// A command whose standard output cannot be written fails, even when the rack did its part:
// output to a full device (/dev/full) and to a pipe whose reader has gone.
#include <gtest/gtest.h>

#include "racksim.h"
#include "recording_file.h"

namespace kvda::tooltest {
namespace {

std::string quoted(const std::string &s) {
  return "'" + s + "'";
}

TEST(OutputCli, AFailedWriteToStandardOutputFailsTheCommand) {
  RackSim sim;
  TempDir dir;
  const std::string kvda_command = quoted(tool_path());
  const std::string rack = quoted(sim.address());
  const std::string file = dir.file("run.h5");
  struct Case {
    const char *what;
    std::string shell;  // ends by writing the command's status to standard error: "status N"
    std::string says;
  };
  const std::vector<Case> cases = {
      {"info to a full device", kvda_command + " info " + rack + " >/dev/full; echo status $? >&2",
       "kvda info: cannot write to standard output: No space left on device"},
      {"info --json to a full device",
       kvda_command + " info " + rack + " --json >/dev/full; echo status $? >&2",
       "kvda info: cannot write to standard output: No space left on device"},
      // The reader ends before the tool has connected, so its first write meets a closed pipe.
      {"info into a closed pipe",
       "(" + kvda_command + " info " + rack + "; echo status $? >&2) | exit 0",
       "kvda info: cannot write to standard output: Broken pipe"},
      {"record to a full device",
       kvda_command + " record " + rack + " -o " + quoted(file) +
           " --frames 6400 >/dev/full; echo status $? >&2",
       "kvda record: cannot write to standard output: No space left on device"},
  };
  for (const Case &c : cases) {
    const ProcessResult r = run({"/bin/sh", "-c", c.shell}, 30);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find("status 1\n"), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.find("status 0\n"), std::string::npos) << c.what << "\n" << r.err;
  }
  // The recording itself is complete: only its summary was lost.
  EXPECT_EQ(read_hdf5_recording(file).end, "complete");
}

}  // namespace
}  // namespace kvda::tooltest
