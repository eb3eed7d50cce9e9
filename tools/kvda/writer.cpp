// Choosing the file format, checking the output before a recording, the units of channels and
// the final rename, shared by the writers.
#include "writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "errors.h"

namespace kvda::tool {
namespace {

// Compares from the last character backwards and lowers only `text`, so `tail` must be given in
// lower case: "RUN.H5" matches ".h5". The length test has to come first, because std::equal reads
// tail.size() characters of `text` without checking.
bool ends_with(const std::string &text, const std::string &tail) {
  if (text.size() < tail.size()) return false;
  return std::equal(tail.rbegin(), tail.rend(), text.rbegin(), [](char lower, char c) {
    return std::tolower(static_cast<unsigned char>(c)) == lower;
  });
}

// lstat looks at the link itself, so a symbolic link whose target is gone still counts as an
// existing name.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// stat follows links, unlike exists(), so a link to a directory counts as a directory.
bool is_directory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory is refused even with `overwrite`, since a file cannot be renamed over it.
void refuse_existing(const std::string &path, bool overwrite) {
  if (is_directory(path)) throw UsageError("-o " + path + " is a directory; give a file name");
  if (!overwrite && exists(path)) {
    throw UsageError(path + " exists; give --overwrite (-f) to replace it");
  }
}

}  // namespace

// A given name wins over the extension: "run.csv" with "hdf5" gives HDF5. The null format can only
// be chosen by name, and the extension is looked at only when `named` is empty.
Format choose_format(const std::string &path, const std::string &named) {
  if (named == "hdf5") return Format::hdf5;
  if (named == "csv") return Format::csv;
  if (named == "null") return Format::null;
  if (!named.empty()) throw UsageError("--format must be hdf5, csv or null, not '" + named + "'");
  if (ends_with(path, ".h5") || ends_with(path, ".hdf5") || ends_with(path, ".hdf")) {
    return Format::hdf5;
  }
  if (ends_with(path, ".csv")) return Format::csv;
  throw UsageError("cannot tell the format of '" + path +
                   "' from its extension (.h5, .hdf5, .csv); give --format");
}

const char *format_name(Format format) {
  switch (format) {
    case Format::hdf5:
      return "HDF5";
    case Format::csv:
      return "CSV";
    case Format::null:
      return "null";
  }
  return "unknown";
}

void check_output(Format format, const std::string &path, bool overwrite) {
  if (format == Format::null) return;
  if (path == "-") {
    throw UsageError("-o -: recordings are files (one per slot for CSV); give a file name");
  }
  if (format == Format::hdf5) {
    refuse_existing(path, overwrite);
    return;
  }
  // For CSV the path only supplies the stem, so an existing plain file "run.csv" does not stop a
  // recording; the names derived from it are what count.
  if (is_directory(path)) throw UsageError("-o " + path + " is a directory; give a file name");
  // Slot names 0 to 7 are all checked, whichever slots the recording will use: "run.csv" covers
  // run-slot0.csv to run-slot7.csv.
  for (int slot = 0; slot < 8; ++slot)
    refuse_existing(csv_slot_file(path, slot), overwrite);
  refuse_existing(csv_markers_file(path), overwrite);
  refuse_existing(csv_timebase_file(path), overwrite);
}

std::unique_ptr<Writer> open_writer(Format format, const std::string &path,
                                    const RecordingInfo &info, const WriterOptions &options,
                                    WorkPool &pool) {
  switch (format) {
    case Format::hdf5:
      return open_hdf5(path, info, options, pool);
    case Format::csv:
      return open_csv(path, info, options, pool);
    case Format::null:
      break;
  }
  return open_null(info);
}

// Only reconnect gaps that touch exactly are joined: one at frame 100 with 50 frames goes on in
// one that starts at frame 150, but not at 151.
bool continues_gap(const Marker &last, const Marker &next) {
  return next.kind == MarkerKind::reconnect && last.kind == next.kind &&
         last.frame + last.frames == next.frame;
}

// Drops the four characters of ".csv" in either case, so "run.csv", "run.CSV" and "run" share the
// stem "run"; another extension stays in the stem.
std::string csv_stem(const std::string &path) {
  return ends_with(path, ".csv") ? path.substr(0, path.size() - 4) : path;
}

std::string csv_slot_file(const std::string &path, int slot) {
  return csv_stem(path) + "-slot" + std::to_string(slot) + ".csv";
}

std::string csv_markers_file(const std::string &path) {
  return csv_stem(path) + "-markers.csv";
}

std::string csv_timebase_file(const std::string &path) {
  return csv_stem(path) + "-timebase.csv";
}

// With `overwrite`, rename replaces an old file in one step. Without it, the kernel refuses an
// existing name, which also catches a file created since check_output ran.
void rename_part(const std::string &part, const std::string &final_name, bool overwrite) {
  int r = overwrite
              ? rename(part.c_str(), final_name.c_str())
              : renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, final_name.c_str(), RENAME_NOREPLACE);
  if (r != 0 && !overwrite && errno == EINVAL) {
    // A file system without the no-replace rename: the check is no longer atomic.
    errno = EEXIST;
    // errno is set beforehand so that the -1 chosen here is reported as "file exists"; if rename
    // runs and fails, it sets its own errno.
    r = exists(final_name) ? -1 : rename(part.c_str(), final_name.c_str());
  }
  if (r != 0) {
    throw Failure("cannot rename " + part + " to " + final_name + ": " + std::strerror(errno));
  }
}

}  // namespace kvda::tool
