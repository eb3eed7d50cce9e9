// Reading a recording back in tests, from either format, into one shape: attributes (text or
// numbers), one table of values per slot (NaN for a missing sample), the markers and the
// statistics. Missing files or fields make the reader throw, which fails the test.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvda::tooltest {

struct Attribute {
  std::string text;                // the first of `texts`
  std::vector<std::string> texts;  // a string attribute's strings
  std::vector<double> numbers;
  double number() const { return numbers.empty() ? 0 : numbers[0]; }
};
using Attributes = std::map<std::string, Attribute>;

struct SlotTable {
  int slot = 0;
  size_t rows = 0, channels = 0;
  double sample_rate = 0;
  std::vector<double> values;  // row-major, rows x channels
  Attributes attributes;       // HDF5 only
  double at(size_t row, size_t channel) const { return values[row * channels + channel]; }
  std::vector<double> column(size_t channel) const;
};

struct RecordedMarker {
  uint64_t frame = 0;
  std::string kind;
  uint64_t frames = 0;
};

struct RecordingFile {
  Attributes attributes;  // HDF5 root attributes
  std::map<std::string, double> statistics;
  std::vector<SlotTable> slots;
  std::vector<RecordedMarker> markers;
  std::string end;      // "complete", "interrupted", "failed"
  Attributes timebase;  // HDF5: the fit, the attributes of /timebase
  size_t timebase_rows = 0;
  // HDF5: the rows of /timebase, each a frame count and the monotonic clock's ns at that look.
  std::vector<std::pair<uint64_t, int64_t>> looks;
  const SlotTable &slot(int s) const;
};

RecordingFile read_hdf5_recording(const std::string &path);
// path: the -o argument; reads NAME-slotS.csv for every slot that exists and NAME-markers.csv.
RecordingFile read_csv_recording(const std::string &path);

}  // namespace kvda::tooltest
