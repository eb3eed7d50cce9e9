// `kvda monitor` in a real terminal (tmux, read back with capture-pane): two racks served at
// once are shown apart by their stream ids, each with its rate and a row per slot and channel
// whose minimum and maximum fit the rack's sines; a server that is killed shows as silent while
// the other goes on; Ctrl-C ends the view; a small window says what it cannot show.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "rack_signals.h"
#include "racksim.h"
#include "serve_process.h"
#include "sim_fixture.h"

namespace kvda::servetest {
namespace {

// A tmux server of the test's own, with one session running one command.
class Tmux {
 public:
  Tmux(int columns, int rows, const std::string &command)
      : name_("kvda-test-" + std::to_string(getpid()) + "-" + std::to_string(++count_)) {
    const ProcessResult r = tmux({"new-session", "-d", "-s", "m", "-x", std::to_string(columns),
                                  "-y", std::to_string(rows), command});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  ~Tmux() { tmux({"kill-server"}); }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "m"}).out; }
  void keys(const std::string &k) { tmux({"send-keys", "-t", "m", k}); }
  bool running() { return tmux({"has-session", "-t", "m"}).exit_code == 0; }

 private:
  ProcessResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {KVDA_TMUX, "-L", name_, "-f", "/dev/null"});
    return tooltest::run(args, 10);
  }
  static inline int count_ = 0;
  std::string name_;
};

std::string monitor_command(const std::vector<std::string> &endpoints) {
  std::string c = "exec " + tooltest::tool_path() + " monitor --timeout 2";
  for (const std::string &e : endpoints)
    c += " " + e;
  return c;
}

// The screen's lines from the one that starts with `endpoint` to the next blank line.
std::vector<std::string> section(const std::string &screen, const std::string &endpoint) {
  std::vector<std::string> lines;
  std::istringstream in(screen);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind(endpoint + "  stream ", 0) == 0) inside = true;
    if (inside && line.empty()) break;
    if (inside) lines.push_back(line);
  }
  return lines;
}

// "     1   0      -4.4999      3.4999 ..." -> min and max of that slot and channel.
bool channel_row(const std::vector<std::string> &lines, int slot, int channel, double *min,
                 double *max) {
  for (const std::string &l : lines) {
    int s = -1, c = -1;
    double lo = 0, hi = 0;
    if (std::sscanf(l.c_str(), " %d %d %lf %lf", &s, &c, &lo, &hi) == 4 && s == slot &&
        c == channel) {
      *min = lo;
      *max = hi;
      return true;
    }
  }
  return false;
}

// Whether the rows of slots 0, 1 and 3 (channel 1) span the rack's sines, as they do once the
// monitor's window holds a whole second of data.
bool spans_the_sines(const std::vector<std::string> &lines) {
  for (const int slot : {0, 1, 3}) {
    const tooltest::ExpectedSine e = tooltest::default_rack_signal(slot, 1);
    double lo = 0, hi = 0;
    if (!channel_row(lines, slot, 1, &lo, &hi)) return false;
    if (std::abs(lo - (e.mean - e.amplitude)) > 0.05 * e.amplitude) return false;
    if (std::abs(hi - (e.mean + e.amplitude)) > 0.05 * e.amplitude) return false;
  }
  return true;
}

TEST(MonitorTerminal, TwoRacksLiveThenOneGoesSilent) {
  std::string address_a, address_b;
  auto rack_a = test::start_sim_rack(sim::RackConfig::default_rack(), &address_a);
  auto rack_b = test::start_sim_rack(sim::RackConfig::default_rack(), &address_b);
  ASSERT_TRUE(rack_a && rack_b);
  // Slow clocks: the view is under test here, not the throughput.
  ServeProcess a(address_a, {"--divisor", "960"});
  ServeProcess b(address_b, {"--divisor", "1920"});
  Tmux tmux(200, 130, monitor_command({a.publish(), b.publish()}));

  std::string screen;
  const bool shown = tooltest::wait_until(20, [&] {
    screen = tmux.screen();
    const auto sa = section(screen, a.publish()), sb = section(screen, b.publish());
    double lo, hi;
    // The first views show less than the window's second of data: wait until it is full.
    return sa.size() > 50 && sb.size() > 50 && channel_row(sa, 3, 3, &lo, &hi) &&
           channel_row(sb, 3, 3, &lo, &hi) && contains(screen, "frames/s of 50000") &&
           contains(screen, "frames/s of 25000") && spans_the_sines(sa) && spans_the_sines(sb);
  });
  EXPECT_TRUE(shown) << screen;  // the rows below say what did not come
  const auto sa = section(screen, a.publish()), sb = section(screen, b.publish());
  ASSERT_GT(sa.size(), 1u) << screen;
  ASSERT_GT(sb.size(), 1u) << screen;
  EXPECT_TRUE(
      contains(sa[0], "stream " + a.stream_id() + "  RT_RACK_v3. kvda-racksim at " + address_a))
      << sa[0];
  EXPECT_TRUE(contains(sb[0], "stream " + b.stream_id())) << sb[0];
  EXPECT_TRUE(contains(sa[1], "running (run 1)")) << sa[1];
  EXPECT_TRUE(contains(sa[1], "dropped blocks 0")) << sa[1];
  EXPECT_TRUE(contains(sa[1], "lost packets 0")) << sa[1];
  for (const auto *lines : {&sa, &sb}) {
    for (const int slot : {0, 1, 3}) {
      const tooltest::ExpectedSine e = tooltest::default_rack_signal(slot, 1);
      double lo = 0, hi = 0;
      ASSERT_TRUE(channel_row(*lines, slot, 1, &lo, &hi)) << screen;
      EXPECT_NEAR(lo, e.mean - e.amplitude, 0.05 * e.amplitude) << "slot " << slot;
      EXPECT_NEAR(hi, e.mean + e.amplitude, 0.05 * e.amplitude) << "slot " << slot;
    }
  }

  b.process().send(SIGKILL);
  const bool silent = tooltest::wait_until(20, [&] {
    screen = tmux.screen();
    const auto lb = section(screen, b.publish()), la = section(screen, a.publish());
    return lb.size() > 1 && contains(lb[1], "SILENT") && la.size() > 1 &&
           contains(la[1], "running");
  });
  EXPECT_TRUE(silent) << screen;

  tmux.keys("C-c");
  EXPECT_TRUE(tooltest::wait_until(10, [&] { return !tmux.running(); })) << tmux.screen();
  EXPECT_EQ(a.stop().exit_code, 0);
}

TEST(MonitorTerminal, ASmallWindowSaysWhatItCannotShow) {
  std::string address;
  auto rack = test::start_sim_rack(sim::RackConfig::default_rack(), &address);
  ASSERT_TRUE(rack);
  ServeProcess serve(address, {"--divisor", "960"});
  Tmux tmux(80, 24, monitor_command({serve.publish()}));
  std::string screen;
  EXPECT_TRUE(tooltest::wait_until(20, [&] {
    screen = tmux.screen();
    return contains(screen, "more lines (a larger window shows them)") &&
           contains(screen, "running (run 1)");
  })) << screen;
  std::istringstream in(screen);
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_LE(line.size(), 80u) << line;
  }
  EXPECT_LE(lines, 24u);
}

}  // namespace
}  // namespace kvda::servetest
