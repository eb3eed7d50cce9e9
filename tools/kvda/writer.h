// The files `kvda record` writes: one interface for HDF5, CSV and the null sink. A writer is
// opened before acquisition starts, receives the reader's blocks in order on one thread (the
// recorder's file thread), may hand work to a pool of worker threads, and is finished with the
// outcome, which says in the file whether the recording is complete. Files are written under
// NAME.part and take their final names only when finished.
#pragma once

#include <memory>
#include <string>

#include "chunk_codec.h"
#include "recording.h"
#include "work_pool.h"

namespace kvda::tool {

class Writer {
 public:
  virtual ~Writer() = default;
  // The rows and markers of one block. A slot with rows but no codes stands for rows that never
  // reached the recorder (a dropped block): they are written as missing samples.
  virtual void write(const reader::Block &block) = 0;
  // Writes the statistics and the end of the recording, closes the file(s) and renames them.
  // Throws Failure when a file cannot be written; the .part files are then kept.
  virtual void finish(const Outcome &outcome) = 0;
  // Closes and removes what was created: for a recording that never began.
  virtual void discard() = 0;
  // After a failure: closes what is open and keeps the .part files. Never throws.
  virtual void abandon() = 0;
  // The file or files written (or, before finish, being written), for the summary.
  virtual std::string files() const = 0;
  virtual std::string part_files() const = 0;
};

// Whether `next` goes on with the gap `last`: the blocks split gaps at their ends, and the files
// keep an outage's reconnect gap as the one marker it is.
bool continues_gap(const Marker &last, const Marker &next);

enum class Format { hdf5, csv, null };

struct WriterOptions {
  Compression compression = Compression::fast;
  bool overwrite = false;  // replace existing files
};

// The format named by --format, or else the one of the file's extension. Throws UsageError.
Format choose_format(const std::string &path, const std::string &named);
const char *format_name(Format format);

// Refuses, before anything is recorded, an output that cannot or must not be written: standard
// output, a directory, or existing files without `overwrite`. Throws UsageError.
void check_output(Format format, const std::string &path, bool overwrite);

// Throw Failure when a file cannot be created. The pool runs the writer's jobs; it must outlive
// the writer.
std::unique_ptr<Writer> open_hdf5(const std::string &path, const RecordingInfo &info,
                                  const WriterOptions &options, WorkPool &pool);
std::unique_ptr<Writer> open_csv(const std::string &path, const RecordingInfo &info,
                                 const WriterOptions &options, WorkPool &pool);
// Converts every code to its value and keeps nothing: a sink for measurements.
std::unique_ptr<Writer> open_null(const RecordingInfo &info);
std::unique_ptr<Writer> open_writer(Format format, const std::string &path,
                                    const RecordingInfo &info, const WriterOptions &options,
                                    WorkPool &pool);

// The names of the CSV files of a recording: one per slot, one for the markers and one for the
// time base.
std::string csv_stem(const std::string &path);
std::string csv_slot_file(const std::string &path, int slot);
std::string csv_markers_file(const std::string &path);
std::string csv_timebase_file(const std::string &path);

// Gives a finished file its final name; with `overwrite` false an existing file of that name is
// never replaced. Throws Failure.
void rename_part(const std::string &part, const std::string &final_name, bool overwrite);

}  // namespace kvda::tool
