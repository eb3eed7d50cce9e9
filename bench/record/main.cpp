// kvda_bench_record: `kvda record` against the full rack from the simulator (eight model-17
// slots, 18-bit, 16 channels each, divisor 48: 1,000,000 frames/s, 8,000,000 samples/s) for a
// while, in each format and compression: frames lost, the writer's headroom in times real time,
// CPU seconds per second of data, file size and compression ratio against 4-byte samples, and
// peak memory. --cpus keeps the recorder on those CPUs (the simulator on the others), as on the
// smallest machine the project runs on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"

namespace kvda::bench {
namespace {

// An empty `cpus` leaves both the recorder and the simulator unpinned. An entry of `runs` is a
// format, followed for hdf5 by a colon and the compression.
struct Options {
  double seconds = 60;
  std::vector<int> cpus;
  std::string address = "127.0.0.7";
  std::string dir = "/tmp";
  std::vector<std::string> runs = {"hdf5:fast", "hdf5:small", "hdf5:none", "csv", "null"};
};

struct Summary {
  bool complete = false;
  unsigned long long lost_frames = 0;  // on the network, in the ring, undecodable, dropped
  unsigned long long samples = 0;
  double headroom = 0;
  double queue_peak = 0;
};

// Finds `tail` at or after `from`, then walks back over the digits right before it: "16 channels x
// " with the tail " channels x " gives 16. Returns 0 if the tail is missing or no digit precedes
// it, so an absent count adds nothing to a sum.
unsigned long long number_before(const std::string &text, const char *tail, size_t from = 0) {
  const size_t at = text.find(tail, from);
  if (at == std::string::npos || at == 0) return 0;
  size_t start = at;
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(text[start - 1])) != 0))
    --start;
  return std::strtoull(text.c_str() + start, nullptr, 10);
}

// Takes the figures from the recorder's printed text, so the search strings here must match its
// wording exactly. A figure whose label is missing stays 0.
Summary parse_summary(const std::string &out) {
  Summary s;
  s.complete = out.find("): complete") != std::string::npos;
  for (size_t at = out.find(" channels x "); at != std::string::npos;
       at = out.find(" channels x ", at + 1)) {
    // Searching from `at` finds this same occurrence again, so the number belongs to this line.
    // The 12 below is the length of " channels x ": "16 channels x 62500" adds 16 * 62500 =
    // 1,000,000 samples.
    const unsigned long long channels = number_before(out, " channels x ", at);
    s.samples += channels * std::strtoull(out.c_str() + at + 12, nullptr, 10);
  }
  if (out.find("no data lost") == std::string::npos) {
    s.lost_frames = number_before(out, " frames lost on the network") +
                    number_before(out, " frames overwritten in the ring") +
                    number_before(out, " frames undecodable");
    // The largest value makes an uncounted loss stand out in the table, where 0 would read as a
    // run without loss.
    if (s.lost_frames == 0) s.lost_frames = ~0ull;  // a loss the summary did not count
  }
  const size_t w = out.find("writer: ");
  if (w != std::string::npos) s.headroom = std::atof(out.c_str() + w + 8);
  const size_t q = out.find("queue peak ");
  if (q != std::string::npos) s.queue_peak = std::atof(out.c_str() + q + 11);
  return s;
}

std::vector<std::string> rack_args(const std::string &racksim, const std::string &address) {
  std::vector<std::string> a = {racksim, "-q", "-a", address};
  for (int s = 0; s < 8; ++s) {
    a.push_back("--slot");
    a.push_back(std::to_string(s) + "=17");
  }
  return a;
}

// Starts a simulator for this run alone, records from it, then measures the files and prints one
// table row. `rec` is declared after `sim` and so is destroyed first: the simulator outlives the
// recorder and is gone before the next run takes the same address.
void run_one(const Options &o, const std::string &run) {
  const std::vector<int> sim_cpus = o.cpus.empty() ? std::vector<int>{} : other_cpus(o.cpus);
  Child sim(rack_args(KVDA_RACKSIM_PATH, o.address), sim_cpus, false);
  if (!wait_listening(o.address, 10)) {
    std::printf("%-11s the simulator does not listen on %s\n", run.c_str(), o.address.c_str());
    return;
  }
  const std::string dir = o.dir + "/kvda-bench-record";
  std::system(("mkdir -p " + dir).c_str());
  // Without a colon, find returns npos and the whole name is the format, as for "csv" and "null".
  const std::string format = run.substr(0, run.find(':'));
  std::vector<std::string> args = {
      KVDA_TOOL_PATH, "record",   o.address, "--seconds", std::to_string(o.seconds),
      "--quiet",      "--format", format};
  if (format == "hdf5") {
    // Position 5 is just past "hdf5:". An hdf5 run must name its compression, since substr throws
    // for a bare "hdf5".
    args.insert(args.end(), {"-o", dir + "/run.h5", "-f", "--compression", run.substr(5)});
  } else if (format == "csv") {
    args.insert(args.end(), {"-o", dir + "/run.csv", "-f"});
  }
  Child rec(args, o.cpus, true);
  // The limit leaves room for a recorder slower than real time: 60 s of data may take 60 * 4 + 60
  // = 300 s before it is killed.
  const ChildResult r = rec.wait(o.seconds * 4 + 60);
  // Summing the directory covers formats that write several files, and emptying it keeps this
  // run's files out of the next run's size.
  const unsigned long long bytes = dir_bytes(dir, true);
  const Summary s = parse_summary(r.out);
  // Compares with 4 bytes per sample: 8,000,000 samples in a 16,000,000-byte file give 2.0. A run
  // that leaves no file shows 0 instead of dividing by zero.
  const double ratio = bytes > 0 ? 4.0 * s.samples / bytes : 0;
  std::printf("%-11s %5s %12llu %8.1fx %6.0f%% %8.3f %10.1f %7.2f %8.0f  %s\n", run.c_str(),
              r.exit_code == 0 && s.complete ? "ok" : "FAIL", s.lost_frames, s.headroom,
              s.queue_peak, r.cpu_seconds / o.seconds, bytes / 1048576.0, ratio,
              r.peak_rss_kib / 1024.0, r.exit_code == 0 ? "" : r.out.c_str());
  // Shows each row as its run ends, even when the output goes to a pipe or file.
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: kvda_bench_record [--seconds S] [--cpus LIST] [--address IPV4] [--dir DIR] "
               "[RUN...]\n  RUN: hdf5:fast hdf5:small hdf5:none csv null (default all)\n");
  return 2;
}

}  // namespace
}  // namespace kvda::bench

int main(int argc, char **argv) {
  using namespace kvda::bench;
  Options o;
  std::vector<std::string> runs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option given last without its value fails the tests on `more` and reaches the "--"
    // branch, which prints the usage.
    const bool more = i + 1 < argc;
    if (a == "--seconds" && more) {
      o.seconds = std::atof(argv[++i]);
    } else if (a == "--cpus" && more) {
      o.cpus = parse_cpus(argv[++i]);
    } else if (a == "--address" && more) {
      o.address = argv[++i];
    } else if (a == "--dir" && more) {
      o.dir = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      runs.push_back(a);
    }
  }
  if (!runs.empty()) o.runs = runs;
  // Written as a negation so that NaN is refused too, along with zero, negative numbers and text
  // that atof reads as 0.
  if (!(o.seconds > 0)) return usage();
  std::printf(
      "full rack: 8 x model 17 (18-bit), 16 channels, divisor 48; %.0f s per run; "
      "recorder on CPUs %s\n",
      o.seconds, cpu_text(o.cpus).c_str());
  std::printf("%-11s %5s %12s %9s %7s %8s %10s %7s %8s\n", "run", "end", "frames lost", "headroom",
              "queue", "cpu/s", "file MiB", "ratio", "RSS MiB");
  for (const std::string &run : o.runs)
    run_one(o, run);
  return 0;
}
