// Command line of the kvda-racksim executable: parsed into a RackConfig plus the run options.
#pragma once

#include <string>
#include <vector>

#include "kvda/sim/rack.h"

namespace kvda::sim {

struct CliOptions {
  RackConfig rack = RackConfig::default_rack();
  std::string address = "127.0.0.1";
  double duration_s = 0.0;  // 0: until SIGINT or SIGTERM
  bool quiet = false;
  bool help = false;
};

// Parses argv (argv[0] is the program name). false with a message on a bad option.
bool parse_cli(const std::vector<std::string> &args, CliOptions *out, std::string *error);

// Parses one fault description (as given to --fault) into faults.
bool parse_fault(const std::string &arg, Faults *faults, std::string *error);

std::string cli_usage(const std::string &program);

}  // namespace kvda::sim
