// Command line of the throughput benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvda::bench {

struct Options {
  std::string mode = "saturate";     // saturate, paced, sweep
  std::string stream = "v3";         // v3 or v2
  std::vector<std::string> layouts;  // v3: 16bit, 18bit, decimated (default: all three)
  std::string source = "both";    // replay (the benchmark's sender), sim (the simulated rack), both
  std::vector<double> multiples;  // of the rack's maximum packet rate; paced: one, sweep: several
  double seconds = 0;             // per run; 0: the mode's default
  int ring_words = 1 << 22;
  bool segmented = true;
  std::vector<std::string> receivers = {"library", "bare", "mmsg", "wait"};
  std::string cpus = "auto";  // auto, none or "S,R": the sender's and the receiver's CPU
  int sender_cpu = -1;        // as chosen
  int receiver_cpu = -1;
  int pause_us = -1;    // the receivers' pause between receives; -1: the library's own
  bool latency = true;  // paced runs: the library's publication latency
  int repeat = 0;  // rounds of each kind of run; 0: the mode's default          // --sender=gso
                   // (segmented sends) or mmsg (sendmmsg batches)
};

// Parses argv; false with a message in *error (or the usage text for --help).
bool parse_options(int argc, char **argv, Options *out, std::string *error);

}  // namespace kvda::bench
