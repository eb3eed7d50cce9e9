// The summary `kvda record` prints at the end: where the recording went, how it ended, what
// each slot got, the library's statistics, the markers and any data lost.
#pragma once

#include <cstdio>
#include <string>

#include "recording.h"

namespace kvda::tool {

void print_summary(std::FILE *out, const RecordingInfo &info, const Outcome &outcome,
                   const std::string &files, const char *format);

}  // namespace kvda::tool
