// kvda-racksim's command line (parsed in-process) and the executable itself: help, bad
// options, serving a rack and a clean end on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "kvda/sim/cli.h"
#include "sim_client.h"

// Covers the option parser and the finished program in two layers. The first tests call parse_cli
// and parse_fault directly and compare the structures they fill, or the error text they leave. The
// others start the binary at KVDA_RACKSIM_PATH through Child, handing it this process's
// environment. A Child is used in a fixed order: spawn, then wait, then a look at output, because
// the pipe is not read until wait has seen the exit.
extern char **environ;

namespace kvda::sim {
namespace {

TEST(Cli, DefaultsServeTheDefaultRack) {
  CliOptions o;
  std::string error;
  ASSERT_TRUE(parse_cli({"kvda-racksim"}, &o, &error)) << error;
  EXPECT_EQ(o.address, "127.0.0.1");
  EXPECT_EQ(o.rack.version, 3);
  EXPECT_EQ(o.rack.slots[0].type, 10);
  EXPECT_EQ(o.rack.slots[0].variant, 1);
  EXPECT_EQ(o.rack.slots[1].type, 17);
  EXPECT_EQ(o.rack.slots[2].type, 85);
  // The test accepts whichever nonzero variant the default rack gives type 85.
  EXPECT_NE(o.rack.slots[2].variant, 0);
  EXPECT_EQ(o.rack.slots[3].type, 34);
  for (int s = 4; s < 8; ++s)
    EXPECT_EQ(o.rack.slots[s].kind, SlotKind::absent);
  EXPECT_TRUE(o.rack.realtime);
}

TEST(Cli, RackSlotsSignalsAndRunOptions) {
  CliOptions o;
  std::string error;
  // Long and short names are mixed, and values come both as a separate argument and after an
  // equals sign. "--slot=5=85" is cut at its first equals sign, which leaves "5=85" as the value.
  // The first element stands for the program name and is not parsed as an option.
  ASSERT_TRUE(parse_cli({"x",
                         "--address",
                         "127.0.9.9",
                         "-V",
                         "2",
                         "--empty",
                         "--slot",
                         "0=10c:SN-1",
                         "-s",
                         "3=blank:17",
                         "--slot=5=85",
                         "--signal",
                         "0:4=const:1.5",
                         "--signal",
                         "3=noise:0.1:2",
                         "--balance",
                         "5:3=140",
                         "--bridge-gain",
                         "5=50",
                         "--fast",
                         "-t",
                         "2.5",
                         "-q",
                         "--eeprom-file",
                         "/tmp/e",
                         "--v2-frames",
                         "10",
                         "--id",
                         "hello"},
                        &o, &error))
      << error;
  EXPECT_EQ(o.address, "127.0.9.9");
  EXPECT_EQ(o.rack.version, 2);
  EXPECT_EQ(o.rack.slots[0].kind, SlotKind::module);
  // The letter behind the model number selects the variant, counted from a = 1, so "10c" is type
  // 10, variant 3.
  EXPECT_EQ(o.rack.slots[0].variant, 3);
  EXPECT_EQ(o.rack.slots[0].serial, "SN-1");
  // The default rack holds type 17 here. The slot is absent because --empty cleared the defaults
  // and no later option filled it.
  EXPECT_EQ(o.rack.slots[1].kind, SlotKind::absent);
  EXPECT_EQ(o.rack.slots[3].kind, SlotKind::blank);
  // A blank slot still records the type it was given, so kind and type have to be checked
  // separately.
  EXPECT_EQ(o.rack.slots[3].type, 17);
  EXPECT_EQ(o.rack.slots[5].type, 85);
  EXPECT_EQ(o.rack.slots[0].signals[4].kind, Signal::constant);
  EXPECT_DOUBLE_EQ(o.rack.slots[0].signals[4].offset, 1.5);
  // "3=noise:0.1:2" names a slot but no channel, so it must reach the whole slot; the last
  // channel, 31, is the one looked at.
  EXPECT_EQ(o.rack.slots[3].signals[31].kind, Signal::noise);
  EXPECT_EQ(o.rack.slots[5].balance_point[3], 140);
  EXPECT_EQ(o.rack.slots[5].bridge_gain, 50);
  EXPECT_FALSE(o.rack.realtime);
  EXPECT_DOUBLE_EQ(o.duration_s, 2.5);
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.rack.eeprom_file, "/tmp/e");
  EXPECT_EQ(o.rack.v2_frames_per_datagram, 10);
  EXPECT_EQ(o.rack.id_text, "hello");
}

TEST(Cli, EveryFaultSpec) {
  // One Faults object collects the whole list, so the checks after the loop also show that later
  // specifications leave the earlier ones in place.
  Faults f;
  std::string error;
  for (const char *arg : {"drop=1,5",
                          "drop-every=7",
                          "dup=2",
                          "dup-every=9",
                          "reorder=3",
                          "reorder-every=11",
                          "seq-jump=100@4",
                          "first-seq=4294967290",
                          "stray-seq=4000000000@100",
                          "ignore-stop",
                          "refuse-rack-config",
                          "eeprom-fail=2",
                          "image-fail=5",
                          "stream-mask=0x7",
                          "status=66:-5",
                          "status-word=0x10042:0xFFFF1234",
                          "no-reply=0x62",
                          "delay=66:250",
                          "cut=96:5",
                          "oversize=96:10",
                          "id-no-nul",
                          "ext-sync=10-21",
                          "ext-sync-period=100:30",
                          "status-packets=4:1,2,3,4",
                          "status-first",
                          "truncate=100",
                          "pad=7"}) {
    EXPECT_TRUE(parse_fault(arg, &f, &error)) << arg << ": " << error;
  }
  // "drop" and "drop-every" fill two parts of the same member, and neither may reset the other.
  EXPECT_EQ(f.drop.indices, (std::set<uint64_t>{1, 5}));
  EXPECT_EQ(f.drop.every_n, 7u);
  // The number before the @ is the size of the jump and the one after it is the position, so
  // "100@4" gives 100 and 4.
  EXPECT_EQ(f.sequence_jump, 100);
  EXPECT_EQ(f.sequence_jump_at, 4u);
  // This value lies 6 below 2^32 and would not fit a signed 32-bit number, so the parser has to
  // take the full unsigned range.
  EXPECT_EQ(f.first_sequence, 4294967290u);
  EXPECT_EQ(f.stray_sequence, 4000000000u);
  EXPECT_EQ(f.stray_at, 100u);
  EXPECT_TRUE(f.ignore_stop && f.refuse_rack_config && f.id_no_nul && f.status_first);
  EXPECT_TRUE(f.eeprom_read_fail[2]);
  EXPECT_TRUE(f.image_read_fail[5]);
  EXPECT_EQ(f.stream_mask, 7);
  // Slot 2 was named by eeprom-fail and slot 5 by image-fail; the two kinds of failure must not
  // spill into each other.
  EXPECT_FALSE(f.image_read_fail[2]);
  EXPECT_EQ(f.status_code.at(66), -5);
  // The key 0x10042 is command 66 (0x42) with the write bit 0x10000 set, so reads and writes of
  // one number have separate entries.
  EXPECT_EQ(f.status_word.at(0x10042), 0xFFFF1234u);
  EXPECT_EQ(f.no_reply.count(0x62), 1u);
  EXPECT_EQ(f.delay_reply_ms.at(66), 250);
  EXPECT_EQ(f.cut_reply_after.at(96), 5u);
  EXPECT_EQ(f.oversize_reply.at(96), 10u);
  EXPECT_EQ(f.ext_sync_to, 21);
  EXPECT_EQ(f.ext_sync_high, 30u);
  // The list after the colon fills the counters in order, so index 3 holds the fourth entry of
  // "1,2,3,4".
  EXPECT_EQ(f.status_counters[3], 4);
  EXPECT_EQ(f.truncate_datagrams, 100u);
  EXPECT_EQ(f.oversize_datagrams, 7u);
}

TEST(Cli, StoredPairsOfAnyValueOverrideTheEepromsPairs) {
  CliOptions o;
  std::string error;
  // Given before the --slot of their slot: they still apply to it.
  ASSERT_TRUE(parse_cli({"x", "--eeprom-pair", "4:2:1=nan:0", "--eeprom-pair", "0=0:0",
                         "--eeprom-pair", "4:3=inf:-inf", "--slot", "4=10c"},
                        &o, &error))
      << error;
  const std::map<size_t, std::pair<float, float>> &p4 = o.rack.slots[4].stored_pairs;
  // Model 10c: 4 ranges, 32 channels, two tables of 128 pairs.
  ASSERT_EQ(p4.size(), 2u * (1 + 4));
  // Within a table the key is channel * 4 + range, so channel 2, range 1 is entry 9, and its twin
  // in the second table is 128 + 9 = 137.
  EXPECT_TRUE(std::isnan(p4.at(2 * 4 + 1).first));
  EXPECT_TRUE(std::isnan(p4.at(128 + 2 * 4 + 1).first));
  EXPECT_TRUE(std::isinf(p4.at(3 * 4 + 0).first));
  EXPECT_LT(p4.at(3 * 4 + 3).second, 0.0f);
  // "0=0:0" names neither channel nor range and therefore covers the whole module.
  EXPECT_EQ(o.rack.slots[0].stored_pairs.size(), 32u * 4);  // model 10a, one table
  EXPECT_EQ(o.rack.slots[0].stored_pairs.at(0), std::make_pair(0.0f, 0.0f));
}

TEST(Cli, BadOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  // Each message needs to be just a part of the error text. Several values sit one step outside
  // the allowed range: 77 frames against a limit of 76, and range 4 on a module whose ranges are 0
  // to 3. "status=66:5" fails because of its positive code, while -5 is accepted above.
  for (const Case &c : std::vector<Case>{
           {{"x", "--nonsense"}, "unknown option: --nonsense"},
           {{"x", "--sot", "4=10"}, "unknown option: --sot (did you mean --slot?)"},
           {{"x", "--fualt=drop=1"}, "unknown option: --fualt (did you mean --fault?)"},
           {{"x", "4=10"}, "unexpected argument: 4=10"},
           {{"x", "--slot", "9=10"}, "--slot wants S=WHAT"},
           {{"x", "--slot", "1=xyz"}, "not a model"},
           {{"x", "--signal", "0=sine:1"}, "--signal"},
           {{"x", "--fault", "drop=a"}, "bad fault: drop=a"},
           {{"x", "--fault", "status=66:5"}, "bad fault"},
           {{"x", "--address"}, "--address wants a value"},
           {{"x", "--v2-frames", "77"}, "--v2-frames wants 1 to 76"},
           {{"x", "--eeprom-pair", "5=1:0"}, "slot 5 holds no known module"},
           {{"x", "--eeprom-pair", "0:1=1"}, "--eeprom-pair wants S[:C[:R]]=SCALE:OFFSET"},
           {{"x", "--eeprom-pair", "0:1:4=1:0"}, "no channel or range"}}) {
    CliOptions o;
    std::string error;
    // Printing args[1] relies on each case having at least one argument after the program name.
    EXPECT_FALSE(parse_cli(c.args, &o, &error)) << c.args[1];
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Runs the executable with its output in a pipe.
struct Child {
  pid_t pid = -1;
  // Read end of the child's output pipe, opened by spawn and closed by wait once the exit has been
  // seen.
  int out = -1;
  std::string output;

  // Starts the program without waiting for it. The first element of args becomes argv[0]; the file
  // that is run comes from KVDA_RACKSIM_PATH. Returns false if the pipe or the start fails.
  bool spawn(const std::vector<std::string> &args) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output and standard error share one pipe, so output holds both and an error message
    // can be found there too.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // The pointers borrow the strings in args, which live until posix_spawn has returned. The list
    // must end with a null pointer.
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const int r = posix_spawn(&pid, KVDA_RACKSIM_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out = fds[0];
    return r == 0;
  }

  // Waits (bounded) for the exit; returns the exit status or -1.
  int wait(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    // Nothing is read while the child runs, so what it prints has to fit in the pipe's buffer; a
    // child blocked on a full pipe would run into the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
      // WNOHANG returns 0 while the child is still running, which lets the loop keep checking the
      // deadline.
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        char buf[4096];
        ssize_t n;
        // Non-blocking reads end the loop when the pipe is empty, even if some other process still
        // holds its write end.
        fcntl(out, F_SETFL, O_NONBLOCK);
        while ((n = ::read(out, buf, sizeof buf)) > 0)
          output.append(buf, static_cast<size_t>(n));
        ::close(out);
        // Death by a signal gives -1. A test that sends SIGTERM and expects 0 thus proves that the
        // program handled the signal and exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // SIGKILL cannot be caught, so the blocking waitpid that follows returns and leaves no zombie
    // behind.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
};

TEST(Executable, HelpDescribesEverything) {
  Child c;
  ASSERT_TRUE(c.spawn({"kvda-racksim", "--help"}));
  EXPECT_EQ(c.wait(5000), 0);
  for (const char *word : {"--address", "--rack-version", "--slot", "--signal", "--fault",
                           "--duration", "--eeprom-file", "--fast", "ignore-stop", "SIGTERM"}) {
    EXPECT_NE(c.output.find(word), std::string::npos) << word;
  }
}

TEST(Executable, BadOptionExitsWithTwo) {
  Child c;
  // Slot numbers end at 7, so 12 is refused before anything is served.
  ASSERT_TRUE(c.spawn({"kvda-racksim", "--slot", "12=10"}));
  EXPECT_EQ(c.wait(5000), 2);
  EXPECT_NE(c.output.find("slot"), std::string::npos);
}

TEST(Executable, ServesAndEndsCleanlyOnSigterm) {
  // The --duration bound below ends the child by itself if a failed ASSERT leaves this test before
  // the signal is sent.
  const std::string ip = free_loopback_address();
  Child c;
  ASSERT_TRUE(
      c.spawn({"kvda-racksim", "--address", ip, "--rack-version", "2", "--duration", "20"}));
  simtest::ControlClient client;
  bool connected = false;
  // The child needs some time before it listens. Up to 200 attempts with 10 ms pauses allow it
  // about two seconds.
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = client.connect(ip);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(connected);
  simtest::Reply r = client.read(66, 64);
  ASSERT_EQ(r.status, 0);
  // "RT_RACK_v2." is 11 characters long; comparing the prefix leaves the rest of the text free to
  // change.
  EXPECT_EQ(std::string(r.payload.begin(), r.payload.begin() + 11), "RT_RACK_v2.");
  client.close();
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(5000), 0);
  EXPECT_NE(c.output.find("listening on " + ip), std::string::npos) << c.output;
  EXPECT_NE(c.output.find("control connection from"), std::string::npos) << c.output;
  EXPECT_NE(c.output.find("SIGTERM"), std::string::npos) << c.output;
}

TEST(Executable, RunTimeBoundEndsIt) {
  Child c;
  ASSERT_TRUE(c.spawn({"kvda-racksim", "-a", free_loopback_address(), "-t", "0.2", "-q"}));
  EXPECT_EQ(c.wait(5000), 0);
  // Standard error goes into the same pipe, so -q must silence both streams.
  EXPECT_TRUE(c.output.empty()) << c.output;
}

}  // namespace
}  // namespace kvda::sim
