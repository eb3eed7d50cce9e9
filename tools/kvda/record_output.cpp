// The writer's options and summary line of a recording.
#include "record_output.h"

#include <cstdio>

#include "errors.h"

namespace kvda::tool {

// Checks the options before the output, so a bad compression or queue size is reported before
// check_output() looks at the file. The caller gets the options back only if every check passed.
WriterOptions checked_writer_options(const RecordOptions &o, Format format) {
  WriterOptions wo;
  wo.compression = parse_compression(o.compression);
  wo.overwrite = o.overwrite;
  if (!o.compression.empty() && format != Format::hdf5) {
    throw UsageError("--compression applies to HDF5 files only");
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(o.queue_mib >= 1 && o.queue_mib <= 65536)) {
    throw UsageError("--queue must be 1 to 65536 MiB");
  }
  check_output(format, o.output, o.overwrite);
  return wo;
}

void print_writer(const RecordOptions &o, Format format, Recorder &recorder, int threads) {
  const RecorderState s = recorder.state();
  // The compression name and the space before it appear for HDF5 only. The queue peak is a
  // fraction, so 0.25 prints as 25%.
  std::printf(
      "  writer: %.1f times real time (%s%s%s, %d worker threads), queue peak %.0f%% of "
      "%g MiB",
      s.headroom, format_name(format), format == Format::hdf5 ? " " : "",
      format == Format::hdf5 ? compression_name(parse_compression(o.compression)) : "", threads,
      s.queue_peak * 100, o.queue_mib);
  // Continues the line begun above, which is why the newline is printed separately at the end.
  if (s.dropped_frames != 0) {
    std::printf("; %llu frames dropped in %llu blocks: the file could not keep up",
                static_cast<unsigned long long>(s.dropped_frames),
                static_cast<unsigned long long>(s.dropped_blocks));
  }
  std::printf("\n");
}

}  // namespace kvda::tool
