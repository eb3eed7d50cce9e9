// The output side that `kvda record` and `kvda record --from` share: the writer's options from
// the command line, checked before anything is recorded, and the writer's line of the summary.
#pragma once

#include "commands.h"
#include "recorder.h"
#include "writer.h"

namespace kvda::tool {

// Throws UsageError for a compression on another format than HDF5, a queue out of bounds, or
// an output that must not be written (see check_output).
WriterOptions checked_writer_options(const RecordOptions &o, Format format);

// How fast the writer went, how full its queue got, what it dropped.
void print_writer(const RecordOptions &o, Format format, Recorder &recorder, int threads);

}  // namespace kvda::tool
