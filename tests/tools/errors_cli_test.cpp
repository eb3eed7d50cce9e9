// Failures of `kvda` commands: bad arguments get one line and the usage (status 2), failures of
// the rack or the library their message (status 1), and no file is left behind by a recording
// that never started.
#include <gtest/gtest.h>

#include <algorithm>

#include "racksim.h"

namespace kvda::tooltest {
namespace {

// Every case runs against one shared rack and one directory, and none may leave a file there. The
// checks are EXPECTs, so the table runs to its end after a failure; a file left by one case can
// therefore make the later ones fail too, and the first case reported is the one to look at.
TEST(ErrorsCli, ClearMessagesNonZeroStatusNoFile) {
  RackSim sim;
  const std::string rack = sim.address();
  const std::string nobody = unused_loopback_address();
  TempDir dir;
  const std::string out = dir.file("run.h5");
  const std::vector<std::string> rec = {"record", rack, "-o", out, "--seconds", "1"};
  // Appends options to a copy of a recording command that is complete in itself, so the added
  // option is the only thing that can be refused. It already holds --seconds 1, which is why the
  // cases about the length spell out their whole command, and why adding --frames 10 gives two
  // lengths.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = rec;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;
    // Each text must occur somewhere in the standard error output; their order is not checked.
    std::vector<std::string> says;
  };
  // Status 2 is for what the arguments alone show to be wrong, status 1 for what shows only with
  // the rack, the network or the file system. Divisor 70000 does not fit 16 bits and gets 2, while
  // 20 is a proper number below this rack's limit of 48 and gets 1. Likewise "0=x" is no range at
  // all, but "0=9" is one that slot 0 lacks. The frame limit is the year of 31536000 seconds at
  // 1000000 frames per second. Names under .invalid are reserved and never resolve, so the unknown
  // host needs no network.
  const std::vector<Case> cases = {
      {"bad address",
       {"record", "300.1.2.3", "-o", out, "--seconds", "1"},
       2,
       {"kvda record: error: ADDR: '300.1.2.3' is neither an IPv4 address (four numbers 0 to "
        "255) nor a host name",
        "Usage: kvda record [ADDR] -o FILE"}},
      {"unknown option",
       with({"--bogus"}),
       2,
       {"kvda record: error: --bogus is not an option of kvda record\n", "Usage: kvda record"}},
      {"misspelt option",
       {"record", "-o", out, "--second", "1"},
       2,
       {"kvda record: error: --second is not an option of kvda record; did you mean --seconds?"}},
      {"option of another command",
       {"info", rack, "--frames", "5"},
       2,
       {"kvda info: error: --frames is not an option of kvda info", "Usage: kvda info"}},
      {"unknown command",
       {"inof", rack},
       2,
       {"kvda: error: unknown command 'inof'; did you mean 'info'?", "Usage: kvda info|record"}},
      {"zero seconds",
       {"record", rack, "-o", out, "--seconds", "0"},
       2,
       {"kvda record: error: --seconds: wants seconds above 0 and at most 31536000 (a year), not "
        "'0'\n"}},
      {"seconds not a number",
       {"record", rack, "-o", out, "--seconds", "nan"},
       2,
       {"--seconds: wants seconds above 0 and at most 31536000 (a year), not 'nan'"}},
      {"more than a year",
       {"record", rack, "-o", out, "--seconds", "1e13"},
       2,
       {"--seconds: wants seconds above 0 and at most 31536000 (a year), not '1e13'"}},
      {"negative seconds",
       {"record", rack, "-o", out, "--seconds", "-2"},
       2,
       {"--seconds: wants seconds above 0"}},
      {"frames beyond any counter",
       {"record", rack, "-o", out, "--frames", "99999999999999999999"},
       2,
       {"--frames: wants a whole number of frames from 1 to 31536000000000 (a year at the fastest "
        "frame clock), not '99999999999999999999'"}},
      {"fractional frames",
       {"record", rack, "-o", out, "--frames", "2.5"},
       2,
       {"--frames: wants a whole number of frames"}},
      {"divisor beyond 16 bits",
       with({"--divisor", "70000"}),
       2,
       {"--divisor: wants a whole number; racks take 48 to 16383 (kvda info shows this rack's "
        "limits), not '70000'"}},
      {"sync marker interval", with({"--sync-every", "0"}), 2, {"--sync-every: wants seconds"}},
      {"balance time-out",
       {"balance", rack, "--timeout", "7200"},
       2,
       {"--timeout: wants seconds above 0 and at most 3600, not '7200'"}},
      {"no length", {"record", rack, "-o", out}, 2, {"--seconds,--frames", "Usage: kvda record"}},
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
       {
           "kvda record: cannot open the rack at " + nobody +
               ": Connect to server: Connection refused\n  Nothing accepted a connection on TCP "
               "port "
               "3666 at " +
               nobody + ": is the rack (or kvda-racksim) running there",
       }},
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
      {"info: unknown host",
       {"info", "no-such-rack.invalid"},
       1,
       {"kvda info: cannot find the IPv4 address of 'no-such-rack.invalid': "}},
      {"no command",
       {},
       2,
       {"kvda: error: give a command: info, record, balance, raw, serve or monitor\nUsage: kvda "
        "info|record"}},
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
    // The message belongs on standard error alone, so that a script reading the command's output
    // never takes an error for data.
    EXPECT_TRUE(r.out.empty()) << c.what << "\n" << r.out;
    // The whole directory is checked, not just the named file, so a leftover under a temporary
    // name such as run.h5.part is caught too.
    EXPECT_TRUE(files_in(dir.path()).empty()) << c.what;
  }
}

// A rack whose requests go wrong in one way each: the library's own text, and below it what
// failed, never the whole inventory.
TEST(ErrorsCli, AFailedConnectionSaysWhatFailed) {
  TempDir dir;
  const std::string out = dir.file("run.bin");
  struct Case {
    const char *what;
    std::vector<std::string> rack;  // kvda-racksim options
    // The table is built before any rack runs, and each case starts its own, so the address can
    // only be filled in inside the loop.
    std::vector<std::string> args;  // ADDR stands for the rack's address
    std::vector<std::string> says;
  };
  // Expected texts stop where the output varies: "within 5." leaves the decimals of the waiting
  // time open, and the raw capture's message is split around the part that says what was captured.
  // In the lost-connection case the library's text blames a write to slot 0, and the line below it
  // must name the real cause, the read of slot 1's image. The last case needs no fault, since the
  // simulator's default rack already streams in a form that raw cannot take.
  const std::vector<Case> cases = {
      {"no answer to the identification",
       {"--fault", "no-reply=66"},
       {"info", "ADDR"},
       {": Rack not found\n  The rack accepted the connection but gave no answer to the "
        "identification request within 5."}},
      {"no answer in module discovery",
       {"--fault", "no-reply=0x62"},
       {"info", "ADDR"},
       {": Cannot configure rack controller\n  The rack stopped answering during module "
        "discovery (after \"slot 1: kvda17, s/n SIM17-00002\"): a request got no answer within "
        "5."}},
      {"connection lost in an EEPROM image",
       {"--fault", "cut=97:100"},
       {"info", "ADDR"},
       {": Slot 0, write error -1\n  The connection to the rack was lost while reading slot 1's "
        "EEPROM (its calibration data did not arrive), so writing slot 0's settings failed."}},
      {"no module the library knows",
       {"--empty", "--slot", "5=blank"},
       {"info", "ADDR"},
       {"kvda info: cannot open the rack at ADDR: No modules found\n  No slot answered with a "
        "module the library knows; the rack reported: Unknown module type 255 @ slot 5. If "
        "another client connected meanwhile, the reads failed for that reason.\n"}},
      {"stop refused",
       {"--fault", "status=0x10042:-5"},
       {"record", "ADDR", "-o", dir.file("run.h5"), "--frames", "64"},
       {"kvda record: cannot open the rack at ADDR: Rack communication failure\n  The rack did "
        "not take the stop command that opens every connection."}},
      {"raw capture of a version-3 rack",
       {},
       {"raw", "ADDR", "-o", out, "--seconds", "0.3"},
       {"kvda raw: the rack gave no service stream: its ",
        " held no end-of-frame word 0xFFFF of the version-2 word stream (a version-3 rack "
        "streams numbered packets instead; kvda raw needs a rack of version 1 or 2); " +
            out + " was not kept"}},
  };
  for (const Case &c : cases) {
    RackSim sim(c.rack);
    std::vector<std::string> args = c.args;
    // This replaces only arguments that are exactly ADDR; the expected texts hold it inside a
    // sentence and are searched below.
    std::replace(args.begin(), args.end(), std::string("ADDR"), sim.address());
    const ProcessResult r = kvda(args, 30);
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.err;
    for (std::string text : c.says) {
      // Only the first ADDR in a text is replaced, which is enough while no text holds two.
      const size_t at = text.find("ADDR");
      if (at != std::string::npos) text.replace(at, 4, sim.address());
      EXPECT_NE(r.err.find(text), std::string::npos) << c.what << ": wanted '" << text << "' in\n"
                                                     << r.err;
    }
    EXPECT_EQ(r.err.find("Device: "), std::string::npos) << c.what << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.what << "\n" << r.out;
    EXPECT_TRUE(files_in(dir.path()).empty()) << c.what;
  }
}

// A rack with a NaN pair in slot 1, an infinite one in slot 2 (the bridge) and an image that
// cannot be read in slot 3: info names them, calibrated recordings and balancing refuse them.
TEST(ErrorsCli, SlotsWithoutUsableCalibration) {
  // A pair option reads slot:channel:range=scale:offset, so "1:2:0=nan:0" gives channel 2 of slot
  // 1 a NaN scale in range 0. Slot 0 is left alone as the control.
  RackSim sim(
      {"--eeprom-pair", "1:2:0=nan:0", "--eeprom-pair", "2:3:0=inf:1", "--fault", "image-fail=3"});
  TempDir dir;
  const ProcessResult info = kvda({"info", sim.address()});
  // Unusable calibration is something info reports, not a failure of info, so the status stays 0.
  ASSERT_EQ(info.exit_code, 0) << info.err;
  // The leading line break pins each text to the start of a line.
  for (const char *line :
       {"\nSlot 1: no usable calibration: 1 of 32 pairs is 0, NaN or infinite (channel 2, range 0 "
        "has scale nan and offset 0); values from it would be wrong, so recordings refuse the "
        "slot unless --raw keeps converter codes\n",
        "\nSlot 2: no usable calibration: 1 of 80 pairs is 0, NaN or infinite (channel 3, range 0 "
        "has scale inf and offset 1)",
        "\nSlot 3: no usable calibration: all 24 pairs are 0 (its EEPROM image could not be "
        "read)"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
  }
  EXPECT_EQ(info.out.find("Slot 0: no usable"), std::string::npos) << info.out;

  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string says;
  };
  // A refusal names one slot, and only pairs in use count. The first recording uses range 0
  // throughout and stops at slot 1, though slots 2 and 3 are bad too. The second moves channel 2
  // of slot 1 and the whole of slot 2 to range 1, away from the NaN and infinite pairs, so slot 3
  // is named, where every pair is 0. Balancing passes over slot 1 and names slot 2, the bridge.
  const std::vector<Case> cases = {
      {"calibrated recording",
       {"record", sim.address(), "-o", dir.file("run.h5"), "--frames", "6400"},
       "kvda record: slot 1 (kvda17 SIM17-00002) has no usable calibration: channel 2, range 0 "
       "has scale nan and offset 0, so its values would be wrong; --raw records its converter "
       "codes instead\n"},
      {"calibrated recording of an unread image",
       {"record", sim.address(), "-o", dir.file("run.csv"), "--frames", "6400", "--channels", "1=8",
        "--range", "1:2=1", "--range", "2=1"},
       "kvda record: slot 3 (kvda34 SIM34-00004) has no usable calibration: channel 0, range 0 "
       "has scale 0 and offset 0 (its EEPROM image could not be read)"},
      {"balance",
       {"balance", sim.address()},
       "kvda balance: slot 2 (kvda85a SIM85A-00003) has no usable calibration: channel 3, range 0 "
       "has scale inf and offset 1; balancing needs its calibration pairs\n"},
  };
  for (const Case &c : cases) {
    const ProcessResult r = kvda(c.args, 30);
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": wanted '" << c.says << "' in\n"
                                                     << r.err;
    EXPECT_TRUE(r.out.empty()) << c.what << "\n" << r.out;
    // The refusal has to come before the output file is created, or the file has to be removed
    // again.
    EXPECT_TRUE(files_in(dir.path()).empty()) << c.what;
  }
}

}  // namespace
}  // namespace kvda::tooltest
