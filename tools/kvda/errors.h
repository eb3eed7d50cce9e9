// How the tool's commands fail: a usage error (bad arguments, reported in one line followed by
// the command's usage) or a failure while talking to the rack or writing files (reported with
// the library's own message). Both end the command with a non-zero exit status.
#pragma once

#include <stdexcept>
#include <string>

#include "kvda/rack_info.h"

namespace kvda::tool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSignalBase = 128;  // 128 + signal number, as a shell reports it

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A Failure whose text is `what`, followed by the library's message when it has one.
Failure library_failure(const std::string &what);

// The library's message buffer as a string, without a trailing line break.
using reader::library_message;

}  // namespace kvda::tool
