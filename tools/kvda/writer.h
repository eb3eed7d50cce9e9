// The files `kvda record` writes: one interface for HDF5 and CSV. A writer is opened before
// acquisition starts, receives rows and markers as they are decoded, and is finished with the
// outcome, which says in the file whether the recording is complete.
#pragma once

#include <memory>
#include <string>

#include "recording.h"

namespace kvda::tool {

class Writer {
 public:
  virtual ~Writer() = default;
  // `codes` holds `rows` rows of the channel count of slot `index` (its place in the
  // recording's slots); rows of each slot arrive in order.
  virtual void rows(size_t index, const uint32_t *codes, size_t rows) = 0;
  virtual void marker(const Marker &marker) = 0;
  // Writes the statistics and the end of the recording and closes the file(s).
  virtual void finish(const Outcome &outcome) = 0;
  // Removes what was created: for a recording that never began.
  virtual void discard() = 0;
  // The file or files written, for the summary.
  virtual std::string files() const = 0;
};

enum class Format { hdf5, csv };

// The format named by --format, or else the one of the file's extension. Throws UsageError.
Format choose_format(const std::string &path, const std::string &named);
const char *format_name(Format format);

// Throw Failure when a file cannot be created.
std::unique_ptr<Writer> open_hdf5(const std::string &path, const RecordingInfo &info);
std::unique_ptr<Writer> open_csv(const std::string &path, const RecordingInfo &info);
std::unique_ptr<Writer> open_writer(Format format, const std::string &path,
                                    const RecordingInfo &info);

// The names of the CSV files of a recording: one per slot and one for the markers.
std::string csv_stem(const std::string &path);
std::string csv_slot_file(const std::string &path, int slot);
std::string csv_markers_file(const std::string &path);

}  // namespace kvda::tool
