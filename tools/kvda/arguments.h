// Checks of the command line that CLI11 does not make in words a user can act on: an unknown
// command or option named with the nearest known one, and numbers in the ranges the rack and a
// recording can take (a year of frames at most), with the range in the message.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace kvda::tool {

// Longest recording: a year, in seconds and in frames at the fastest frame clock (1 MHz).
constexpr double kMaxSeconds = 365.0 * 24 * 3600;
constexpr uint64_t kMaxFrames = 31536000000000ull;

// The first word of the command line that is no command or no option of its command, as a
// usage message ("unknown command 'inof'; did you mean 'info'?"), or "". `app` holds the
// commands as subcommands; main() shows the message with the command's usage.
struct ArgumentProblem {
  std::string command;  // the command it belongs to; "" for the top level
  std::string message;
};
ArgumentProblem unknown_argument(const CLI::App &app, int argc, const char *const *argv);

// The known word that `word` begins (three letters or more), else the one nearest to it (at
// most two edits away), or "".
std::string nearest(const std::string &word, const std::vector<std::string> &known);

// Validators whose messages say the range: seconds in (0, a year], frames in [1, kMaxFrames],
// the clock divisor as the rack's controller takes it.
CLI::Validator seconds_check(double most = kMaxSeconds);
CLI::Validator frames_check();
CLI::Validator divisor_check();
// An address: dotted IPv4 or a host name.
CLI::Validator address_check();

}  // namespace kvda::tool
