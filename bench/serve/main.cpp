// kvda_bench_serve: `kvda serve` at the rack's fastest clock (divisor 48) against a simulated
// rack, with 1 and then 4 subscribers, for 30 s each after a warm-up: loss (the rack's, the
// server's, the subscribers' missed blocks), the server's CPU share, and the latency from the
// server's reading of each block off the ring to its receipt (median, 99th percentile, worst).
// Then `kvda record` alone on the same rack for the CPU share to compare with.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "bench_subscriber.h"
#include "process.h"
#include "racksim.h"

namespace {

using kvda::bench::BenchSubscriber;
using kvda::bench::SubscriberTally;
using kvda::tooltest::Process;

struct Options {
  double seconds = 30;
  double warmup = 2;
  int divisor = 48;
  std::vector<int> subscribers = {1, 4};
  bool recorder = true;
};

// Accepts only the --name=value form. `value` returns an empty string both for another option and
// for a missing value, so "--seconds=" ends in the usage text with exit code 2.
Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&](const char *name) {
      return a.rfind(name, 0) == 0 ? a.substr(std::string(name).size()) : std::string();
    };
    if (!value("--seconds=").empty()) {
      o.seconds = std::stod(value("--seconds="));
    } else if (!value("--divisor=").empty()) {
      o.divisor = std::stoi(value("--divisor="));
    } else if (!value("--subscribers=").empty()) {
      // The list replaces the default 1,4 instead of adding to it.
      o.subscribers.clear();
      std::stringstream s(value("--subscribers="));
      for (std::string n; std::getline(s, n, ',');)
        o.subscribers.push_back(std::stoi(n));
    } else if (a == "--no-recorder") {
      o.recorder = false;
    } else {
      std::printf(
          "usage: kvda_bench_serve [--seconds=30] [--divisor=48] [--subscribers=1,4] "
          "[--no-recorder]\n");
      std::exit(a == "--help" ? 0 : 2);
    }
  }
  return o;
}

// User and system CPU seconds of a process so far, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The program name in parentheses may itself contain spaces or brackets, so fields are counted
  // from the last closing one. Two characters further on is field 3.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields 14 and 15 are user and system time in clock ticks: 250 and 50 at 100 ticks per second
  // give 3.0 s. A process no longer in /proc gives 0 above.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Returns the word right after `label`, up to a space, a newline or the end of the text; empty if
// the label isn't there.
std::string after(const std::string &text, const std::string &label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  const size_t start = at + label.size();
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

// Makes its own context and socket for each request. With no reply within 5000 ms it returns an
// empty object, from which serve_run reads 0 lost packets.
nlohmann::json status_of(const std::string &control) {
  zmq::context_t context(1);
  zmq::socket_t req(context, zmq::socket_type::req);
  req.set(zmq::sockopt::rcvtimeo, 5000);
  // Lets the context close at once even if the request could not be delivered.
  req.set(zmq::sockopt::linger, 0);
  req.connect(control);
  req.send(zmq::str_buffer("{\"request\": \"status\"}"), zmq::send_flags::none);
  zmq::message_t reply;
  if (!req.recv(reply)) return nlohmann::json::object();
  return nlohmann::json::parse(reply.to_string(), nullptr, false);
}

// Takes the element at the rank rounded down, without interpolation: for 1000 values and p = 0.99,
// 0.99 * 999 = 989.01 gives index 989. It reorders `v` but keeps its contents, so it can be called
// again on the same vector.
double percentile(std::vector<double> &v, double p) {
  if (v.empty()) return 0;
  const size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Measures `pid` between the warm-up and its end.
double cpu_share(pid_t pid, const Options &o, const std::function<void()> &at_start) {
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  // Runs after the warm-up and before the first CPU reading, so the time it takes stays out of the
  // measured share.
  at_start();
  const double c0 = cpu_seconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  // The process must still exist at this point, since cpu_seconds gives 0 for one that is gone.
  const double c1 = cpu_seconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Divides by the measured time because a sleep can overrun. Several busy threads can exceed 1:
  // 45 CPU seconds in 30 s give 1.5, printed as 150%.
  return (c1 - c0) / wall;
}

// Runs one server with its subscribers through warm-up and measurement, then prints one table row.
// The server picks free ports for the "*" in its endpoints, so the real addresses are read from
// its output.
void serve_run(const std::string &rack, const Options &o, int subscribers) {
  Process serve(
      kvda::tooltest::kvda_argv({"serve", rack, "--divisor", std::to_string(o.divisor), "--publish",
                                 "tcp://127.0.0.1:*", "--control", "tcp://127.0.0.1:*"}));
  if (!kvda::tooltest::wait_until(
          20, [&] { return serve.out_so_far().find("control: ") != std::string::npos; })) {
    std::fprintf(stderr, "kvda serve did not start: %s\n", serve.err_so_far().c_str());
    std::exit(1);
  }
  const std::string out = serve.out_so_far();
  // Both endpoints come from the output seen when "control: " appeared, so the data line must not
  // be printed after it.
  const std::string publish = after(out, "data:    "), control = after(out, "control: ");
  // Declared before `subs` so that it is destroyed after them: closing a context waits until its
  // sockets are closed.
  zmq::context_t context(2);
  std::vector<std::unique_ptr<BenchSubscriber>> subs;
  for (int i = 0; i < subscribers; ++i)
    subs.push_back(std::make_unique<BenchSubscriber>(context, publish));
  // Called on the spot. The status is taken and counting begins inside cpu_share, at the end of
  // the warm-up; the share is added to the same object once the measurement is over.
  const nlohmann::json before = [&] {
    nlohmann::json j;
    const double share = cpu_share(serve.pid(), o, [&] {
      j = status_of(control);
      for (auto &s : subs)
        s->start_counting();
    });
    j["cpu_share"] = share;
    return j;
  }();
  std::vector<SubscriberTally> tallies;
  for (auto &s : subs)
    tallies.push_back(s->stop());
  // Asked before SIGTERM, while the server can still answer. Only the difference from `before` is
  // printed, which leaves out packets lost during the warm-up.
  const nlohmann::json end = status_of(control);
  serve.send(SIGTERM);
  serve.wait(20);

  std::vector<double> latency;
  uint64_t blocks = 0, missed = 0, gap_frames = 0, bytes = 0;
  // Gap frames and missed blocks are summed over the subscribers, so one gap seen by four of them
  // counts four times. The data rate is divided by their number instead.
  for (SubscriberTally &t : tallies) {
    latency.insert(latency.end(), t.latency_ms.begin(), t.latency_ms.end());
    blocks += t.blocks;
    missed += t.missed_blocks;
    gap_frames += t.gap_frames;
    bytes += t.bytes;
  }
  const auto lost = [&](const nlohmann::json &j) {
    return j.value("statistics", nlohmann::json::object()).value("lost_packets", 0ll);
  };
  const double med = percentile(latency, 0.5), p99 = percentile(latency, 0.99);
  const double worst = latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end());
  std::printf(
      "%11d  %9.1f%%  %12lld  %10llu  %14llu  %9.2f ms  %7.2f ms  %7.2f ms  %6.1f MB/s each\n",
      subscribers, 100 * before["cpu_share"].get<double>(), lost(end) - lost(before),
      static_cast<unsigned long long>(gap_frames), static_cast<unsigned long long>(missed), med,
      p99, worst, subscribers > 0 ? bytes / o.seconds / subscribers / 1e6 : 0.0);
  std::fflush(stdout);
  (void)blocks;
}

// Records for one second longer than warm-up and measurement together, 2 + 30 + 1 = 33 s by
// default, so the recorder is still running at the second CPU reading.
void recorder_run(const std::string &rack, const Options &o) {
  const std::string file = "/tmp/kvda-bench-serve-" + std::to_string(getpid()) + ".h5";
  Process rec(kvda::tooltest::kvda_argv({"record", rack, "-o", file, "--divisor",
                                         std::to_string(o.divisor), "--seconds",
                                         std::to_string(o.warmup + o.seconds + 1), "--quiet"}));
  const double share = cpu_share(rec.pid(), o, [] {});
  const kvda::tooltest::ProcessResult r = rec.wait(60);
  std::remove(file.c_str());
  // The word after the label can carry the comma that follows the number: "0," becomes "0".
  std::string lost = after(r.out, ", lost ");
  if (!lost.empty() && lost.back() == ',') lost.pop_back();
  std::printf("kvda record (HDF5, the single-process recorder): CPU %.1f%%, lost packets %s\n",
              100 * share, lost.c_str());
}

}  // namespace

// One simulated rack serves the whole program. The runs follow one another, each ending its server
// before the next connects, and the recorder comes last.
int main(int argc, char **argv) {
  const Options o = parse(argc, argv);
  kvda::tooltest::RackSim rack;
  std::printf("kvda serve at divisor %d (%.0f frames/s), %.0f s per run after %.0f s of warm-up\n",
              o.divisor, 48e6 / o.divisor, o.seconds, o.warmup);
  std::printf(
      "subscribers  server CPU  lost packets  gap frames  missed blocks  "
      "latency median  p99       worst\n");
  for (const int n : o.subscribers)
    serve_run(rack.address(), o, n);
  if (o.recorder) recorder_run(rack.address(), o);
  return 0;
}
