// Failures of `kvda` commands: bad arguments get one line and the usage (status 2), failures of
// the rack or the library their message (status 1), and no file is left behind by a recording
// that never started.
#include <gtest/gtest.h>

#include "racksim.h"

namespace kvda::tooltest {
namespace {

TEST(ErrorsCli, ClearMessagesNonZeroStatusNoFile) {
  RackSim sim;
  const std::string rack = sim.address();
  const std::string nobody = unused_loopback_address();
  TempDir dir;
  const std::string out = dir.file("run.h5");
  const std::vector<std::string> rec = {"record", rack, "-o", out, "--seconds", "1"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = rec;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"bad address",
       {"record", "300.1.2.3", "-o", out, "--seconds", "1"},
       2,
       {"kvda record: error: ADDR", "Usage: kvda record [ADDR] -o FILE"}},
      {"unknown option", with({"--bogus"}), 2, {"--bogus", "Usage: kvda record"}},
      {"no length", {"record", rack, "-o", out}, 2, {"--seconds", "Usage: kvda record"}},
      {"both lengths", with({"--frames", "10"}), 2, {"Usage: kvda record"}},
      {"unknown format",
       {"record", rack, "-o", dir.file("run.dat"), "--seconds", "1"},
       2,
       {"give --format", "Usage: kvda record"}},
      {"bad channels", with({"--channels", "0:4"}), 2, {"--channels wants SLOT=N"}},
      {"bad range", with({"--range", "0=x"}), 2, {"--range: R must be a range index"}},
      {"ring not a power of two", with({"--ring", "3000000"}), 2, {"--ring wants a power of two"}},
      {"refused connection",
       {"record", nobody, "-o", out, "--seconds", "1"},
       1,
       {"kvda record: cannot open the rack at " + nobody + ": Connect to server: "}},
      {"invalid range",
       with({"--range", "0=9"}),
       1,
       {"kvda record: slot 0: invalid range 9; its ranges are 0 to 3"}},
      {"invalid channel count",
       with({"--channels", "0=3"}),
       1,
       {"slot 0: 3 channels refused: Invalid number of channels"}},
      {"empty slot", with({"--channels", "5=4"}), 1, {"slot 5 is empty"}},
      {"inactive channel",
       with({"--channels", "0=4", "--range", "0:7=1"}),
       1,
       {"slot 0 has 4 active channels; channel 7 is not one"}},
      {"divisor below the limit",
       with({"--divisor", "20"}),
       1,
       {"clock divisor 20 is outside the rack's limits 48 to 16383"}},
      {"unwritable file",
       {"record", rack, "-o", "/nonexistent/run.h5", "--seconds", "1"},
       1,
       {"HDF5: cannot create /nonexistent/run.h5.part"}},
      {"info: refused connection", {"info", nobody}, 1, {"kvda info: cannot open the rack"}},
      {"info: bad address", {"info", "1.2.3"}, 2, {"Usage: kvda info [ADDR] [--json]"}},
      {"no command", {}, 2, {"A subcommand is required"}},
      {"balance: unknown option", {"balance", rack, "--bogus"}, 2, {"Usage: kvda balance"}},
      {"raw: no length", {"raw", rack, "-o", out}, 2, {"Usage: kvda raw"}},
  };
  for (const Case &c : cases) {
    const ProcessResult r = kvda(c.args, 30);
    EXPECT_EQ(r.exit_code, c.status) << c.what << "\n" << r.err;
    for (const std::string &text : c.says) {
      EXPECT_NE(r.err.find(text), std::string::npos) << c.what << ": wanted '" << text << "' in\n"
                                                     << r.err;
    }
    EXPECT_TRUE(r.out.empty()) << c.what << "\n" << r.out;
    EXPECT_TRUE(files_in(dir.path()).empty()) << c.what;
  }
}

}  // namespace
}  // namespace kvda::tooltest
