// Readers of the HDF5 (through the HDF5 C API) and CSV recordings for the tool tests.
#include "recording_file.h"

#include <hdf5.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "process.h"

namespace kvda::tooltest {
namespace {

// Loads a finished recording into a RecordingFile, either from one HDF5 file or from the CSV files
// that share a stem. Both readers fill row-major tables in ascending slot order with NaN for a
// missing sample, so one set of checks serves both formats. The HDF5 reader goes through root
// attributes, slot datasets, markers, timebase and statistics, with attributes_of collecting the
// attributes of each object. The CSV reader takes the slot files first, then the markers file,
// which also carries the statistics. A failed check throws.
void check(bool ok, const std::string &what) {
  if (!ok) throw std::runtime_error("recording: " + what);
}

// Callback of H5Aiterate2, run once per attribute; data is the map that attributes_of is filling,
// and returning 0 lets the iteration go on.
herr_t read_one_attribute(hid_t obj, const char *name, const H5A_info_t *, void *data) {
  Attributes &out = *static_cast<Attributes *>(data);
  const hid_t a = H5Aopen(obj, name, H5P_DEFAULT);
  const hid_t type = H5Aget_type(a);
  const hid_t space = H5Aget_space(a);
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  Attribute value;
  if (H5Tget_class(type) == H5T_STRING && H5Tis_variable_str(type) > 0) {
    std::vector<char *> texts(static_cast<size_t>(n), nullptr);
    H5Aread(a, type, texts.data());
    for (char *t : texts)
      value.texts.push_back(t != nullptr ? t : "");
    // HDF5 allocated the strings during the read and this frees them, so they have to be copied
    // into value.texts before it.
    H5Dvlen_reclaim(type, space, H5P_DEFAULT, texts.data());
  } else if (H5Tget_class(type) == H5T_STRING) {
    std::string text(H5Tget_size(type), '\0');
    H5Aread(a, type, text.data());
    // A fixed-length string may be padded with nulls; going through c_str() cuts the text at the
    // first one.
    value.texts.push_back(text.c_str());
  } else {
    value.numbers.resize(static_cast<size_t>(n));
    // HDF5 converts the stored numeric type to double while reading, so integer and floating
    // attributes take the same path.
    H5Aread(a, H5T_NATIVE_DOUBLE, value.numbers.data());
  }
  if (!value.texts.empty()) value.text = value.texts.front();
  out[name] = value;
  H5Sclose(space);
  H5Tclose(type);
  H5Aclose(a);
  return 0;
}

Attributes attributes_of(hid_t obj) {
  Attributes out;
  hsize_t index = 0;
  H5Aiterate2(obj, H5_INDEX_NAME, H5_ITER_INC, &index, read_one_attribute, &out);
  return out;
}

SlotTable read_slot(hid_t file, int s) {
  SlotTable t;
  t.slot = s;
  const std::string name = "slot" + std::to_string(s);
  const hid_t d = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
  check(d >= 0, "no dataset " + name);
  const hid_t space = H5Dget_space(d);
  hsize_t dims[2] = {0, 0};
  // dims has room for two extents, so the rank must be checked before they are read into it.
  check(H5Sget_simple_extent_ndims(space) == 2, name + " is not two-dimensional");
  H5Sget_simple_extent_dims(space, dims, nullptr);
  t.rows = dims[0];
  t.channels = dims[1];
  t.values.resize(t.rows * t.channels);
  const hid_t type = H5Dget_type(d);
  if (t.values.size() > 0) {
    if (H5Tget_class(type) == H5T_INTEGER) {
      std::vector<uint32_t> codes(t.values.size());
      H5Dread(d, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, codes.data());
      for (size_t i = 0; i < codes.size(); ++i) {
        // An integer dataset has no NaN, so the all-ones code stands for a missing sample; every
        // other 32-bit code is exact in a double.
        t.values[i] = codes[i] == 0xFFFFFFFFu ? std::numeric_limits<double>::quiet_NaN() : codes[i];
      }
    } else {
      H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, t.values.data());
    }
  }
  t.attributes = attributes_of(d);
  // operator[] adds an empty entry when the attribute is absent, and number() then gives a rate of
  // 0.
  t.sample_rate = t.attributes["sample_rate_hz"].number();
  H5Tclose(type);
  H5Sclose(space);
  H5Dclose(d);
  return t;
}

struct MarkerRow {
  uint64_t frame;
  uint8_t kind;
  uint64_t frames;
};

// Reads the rows through a compound type laid out like MarkerRow. HDF5 matches members by name, so
// the padding of the struct need not agree with the file.
std::vector<RecordedMarker> read_markers(hid_t file) {
  const hid_t d = H5Dopen2(file, "markers", H5P_DEFAULT);
  check(d >= 0, "no markers dataset");
  const hid_t file_type = H5Dget_type(d);
  const hid_t kind_type = H5Tget_member_type(file_type, 1);
  const hid_t mem = H5Tcreate(H5T_COMPOUND, sizeof(MarkerRow));
  H5Tinsert(mem, "frame", HOFFSET(MarkerRow, frame), H5T_NATIVE_UINT64);
  // Keeps the file's own enum type, taken from member 1, so that H5Tenum_nameof can turn the value
  // into its name below. MarkerRow::kind is one byte, so the enum must be one byte wide too.
  H5Tinsert(mem, "kind", HOFFSET(MarkerRow, kind), kind_type);
  H5Tinsert(mem, "frames", HOFFSET(MarkerRow, frames), H5T_NATIVE_UINT64);
  const hid_t space = H5Dget_space(d);
  std::vector<MarkerRow> rows(static_cast<size_t>(H5Sget_simple_extent_npoints(space)));
  if (!rows.empty()) H5Dread(d, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data());
  std::vector<RecordedMarker> out;
  for (const MarkerRow &r : rows) {
    char name[32] = "";
    H5Tenum_nameof(kind_type, &r.kind, name, sizeof name);
    out.push_back(RecordedMarker{r.frame, name, r.frames});
  }
  H5Sclose(space);
  H5Tclose(mem);
  H5Tclose(kind_type);
  H5Tclose(file_type);
  H5Dclose(d);
  return out;
}

std::vector<std::string> split(const std::string &line, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, sep))
    out.push_back(part);
  // getline yields nothing after a final separator: "1,2," gives "1" and "2", and this adds the
  // empty third cell. Without it, a row whose last sample is missing would fail the width check.
  if (!line.empty() && line.back() == sep) out.push_back("");
  return out;
}

// "rec.csv" and "rec" both give "rec", so either form of the path finds the same files.
std::string stem_of(const std::string &path) {
  return path.size() > 4 && path.substr(path.size() - 4) == ".csv" ? path.substr(0, path.size() - 4)
                                                                   : path;
}

// "# end: complete, frames 100, ..." -> "complete"
std::string end_of(const std::string &line) {
  // Skips the 7 characters of "# end: ", which the callers have matched before. Without a comma or
  // colon the whole rest is kept.
  const std::string rest = line.substr(7);
  return rest.substr(0, rest.find_first_of(",:"));
}

}  // namespace

std::vector<double> SlotTable::column(size_t channel) const {
  std::vector<double> c(rows);
  for (size_t r = 0; r < rows; ++r)
    c[r] = at(r, channel);
  return c;
}

// Looks the slot up by its number, not its position: with slots 0 and 2 recorded, slots[1] is slot
// 2.
const SlotTable &RecordingFile::slot(int s) const {
  for (const SlotTable &t : slots) {
    if (t.slot == s) return t;
  }
  throw std::runtime_error("recording has no slot " + std::to_string(s));
}

RecordingFile read_hdf5_recording(const std::string &path) {
  // Stops HDF5 from printing its error stack; failures to open are seen as negative handles, which
  // check turns into exceptions.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  RecordingFile r;
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  check(file >= 0, "cannot open " + path);
  r.attributes = attributes_of(file);
  r.end = r.attributes["end"].text;
  for (int s = 0; s < 8; ++s) {
    const std::string name = "slot" + std::to_string(s);
    // A slot without a dataset is skipped here, while read_slot would throw for it.
    if (H5Lexists(file, name.c_str(), H5P_DEFAULT) > 0) r.slots.push_back(read_slot(file, s));
  }
  r.markers = read_markers(file);
  if (H5Lexists(file, "timebase", H5P_DEFAULT) > 0) {
    const hid_t t = H5Dopen2(file, "timebase", H5P_DEFAULT);
    r.timebase = attributes_of(t);
    const hid_t space = H5Dget_space(t);
    r.timebase_rows = static_cast<size_t>(H5Sget_simple_extent_npoints(space));
    // Holds the two fields of a timebase row that the tests use; members are matched by name, as
    // for the markers.
    struct Look {
      uint64_t frame;
      int64_t monotonic_ns;
    };
    const hid_t mem = H5Tcreate(H5T_COMPOUND, sizeof(Look));
    H5Tinsert(mem, "frame", HOFFSET(Look, frame), H5T_NATIVE_UINT64);
    H5Tinsert(mem, "monotonic_ns", HOFFSET(Look, monotonic_ns), H5T_NATIVE_INT64);
    std::vector<Look> looks(r.timebase_rows);
    if (!looks.empty()) H5Dread(t, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, looks.data());
    H5Tclose(mem);
    for (const Look &l : looks)
      r.looks.emplace_back(l.frame, l.monotonic_ns);
    H5Sclose(space);
    H5Dclose(t);
  }
  const hid_t g = H5Gopen2(file, "statistics", H5P_DEFAULT);
  check(g >= 0, "no statistics group");
  for (const auto &[name, value] : attributes_of(g))
    r.statistics[name] = value.number();
  H5Gclose(g);
  H5Fclose(file);
  return r;
}

RecordingFile read_csv_recording(const std::string &path) {
  RecordingFile r;
  const std::string stem = stem_of(path);
  for (int s = 0; s < 8; ++s) {
    const std::string name = stem + "-slot" + std::to_string(s) + ".csv";
    if (!file_exists(name)) continue;
    SlotTable t;
    t.slot = s;
    std::ifstream in(name);
    std::string line;
    bool header = false;
    std::vector<double> times;
    while (std::getline(in, line)) {
      // The end line starts with '#' too, so it has to be looked at before comment lines are
      // skipped.
      if (line.rfind("# end: ", 0) == 0) r.end = end_of(line);
      if (line.empty() || line[0] == '#') continue;
      const std::vector<std::string> cells = split(line, ',');
      // The first line that is neither empty nor a comment must be the header; it fixes the
      // channel count that every later row is checked against.
      if (!header) {
        check(cells.size() >= 2 && cells[0] == "time_s", name + ": no header line");
        t.channels = cells.size() - 1;
        header = true;
        continue;
      }
      check(cells.size() == t.channels + 1, name + ": a row of the wrong width");
      times.push_back(std::stod(cells[0]));
      for (size_t c = 1; c < cells.size(); ++c) {
        t.values.push_back(cells[c].empty() ? std::numeric_limits<double>::quiet_NaN()
                                            : std::stod(cells[c]));
      }
      ++t.rows;
    }
    check(header, name + " has no data header");
    // n rows span n - 1 intervals: times 0, 0.5 and 1 s give 2 / 1 = 2 Hz. With fewer than two
    // rows the rate stays 0.
    if (times.size() >= 2) t.sample_rate = (times.size() - 1) / (times.back() - times.front());
    r.slots.push_back(std::move(t));
  }
  std::ifstream in(stem + "-markers.csv");
  check(in.good(), "no markers file");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# statistics: ", 0) == 0) {
      // 14 is the length of "# statistics: ". Each item is a key and a number parted by a space,
      // and >> skips a space left after the comma.
      for (const std::string &item : split(line.substr(14), ',')) {
        std::istringstream kv(item);
        std::string key;
        double value = 0;
        kv >> key >> value;
        r.statistics[key] = value;
      }
    }
    if (line.rfind("# end: ", 0) == 0) r.end = end_of(line);
    if (line.empty() || line[0] == '#' || line.rfind("frame,", 0) == 0) continue;
    const std::vector<std::string> cells = split(line, ',');
    check(cells.size() == 4, "a marker row of the wrong width");
    // Columns 0, 2 and 3 hold the frame, kind and length; column 1 is not kept.
    r.markers.push_back(RecordedMarker{std::stoull(cells[0]), cells[2], std::stoull(cells[3])});
  }
  return r;
}

}  // namespace kvda::tooltest
