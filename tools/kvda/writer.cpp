// Choosing the file format and converting codes to values, shared by both writers.
#include "writer.h"

#include <algorithm>
#include <cctype>

#include "errors.h"

namespace kvda::tool {
namespace {

bool ends_with(const std::string &text, const std::string &tail) {
  if (text.size() < tail.size()) return false;
  return std::equal(tail.rbegin(), tail.rend(), text.rbegin(), [](char lower, char c) {
    return std::tolower(static_cast<unsigned char>(c)) == lower;
  });
}

}  // namespace

Format choose_format(const std::string &path, const std::string &named) {
  if (named == "hdf5") return Format::hdf5;
  if (named == "csv") return Format::csv;
  if (!named.empty()) throw UsageError("--format must be hdf5 or csv, not '" + named + "'");
  if (ends_with(path, ".h5") || ends_with(path, ".hdf5") || ends_with(path, ".hdf")) {
    return Format::hdf5;
  }
  if (ends_with(path, ".csv")) return Format::csv;
  throw UsageError("cannot tell the format of '" + path +
                   "' from its extension (.h5, .hdf5, .csv); give --format");
}

const char *format_name(Format format) {
  return format == Format::hdf5 ? "HDF5" : "CSV";
}

std::unique_ptr<Writer> open_writer(Format format, const std::string &path,
                                    const RecordingInfo &info) {
  return format == Format::hdf5 ? open_hdf5(path, info) : open_csv(path, info);
}

std::string csv_stem(const std::string &path) {
  return ends_with(path, ".csv") ? path.substr(0, path.size() - 4) : path;
}

std::string csv_slot_file(const std::string &path, int slot) {
  return csv_stem(path) + "-slot" + std::to_string(slot) + ".csv";
}

std::string csv_markers_file(const std::string &path) {
  return csv_stem(path) + "-markers.csv";
}

}  // namespace kvda::tool
