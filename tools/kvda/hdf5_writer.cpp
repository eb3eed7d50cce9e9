// The HDF5 recording: one dataset per slot (rows x active channels, float32 values or uint32
// codes, chunked and compressed) with attributes that describe the slot, a markers dataset, the
// statistics, and root attributes that describe the rack and say how the recording ended. The
// file is written under FILE.part and renamed when it is complete, interrupted or failed, so a
// FILE always holds a readable recording and a .part file one that was cut off.
#include <hdf5.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "errors.h"
#include "writer.h"

namespace kvda::tool {
namespace {

// Owns one HDF5 identifier and closes it with the function that matches its kind.
class Id {
 public:
  Id() = default;
  Id(hid_t id, herr_t (*close)(hid_t), const char *what) : id_(id), close_(close) {
    if (id_ < 0) throw Failure(std::string("HDF5: cannot ") + what);
  }
  Id(Id &&o) noexcept : id_(std::exchange(o.id_, -1)), close_(o.close_) {}
  Id &operator=(Id &&o) noexcept {
    reset();
    id_ = std::exchange(o.id_, -1);
    close_ = o.close_;
    return *this;
  }
  ~Id() { reset(); }
  void reset() {
    if (id_ >= 0 && close_ != nullptr) close_(id_);
    id_ = -1;
  }
  hid_t get() const { return id_; }

 private:
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

void must(herr_t result, const char *what) {
  if (result < 0) throw Failure(std::string("HDF5: cannot ") + what);
}

Id scalar_space() {
  return Id(H5Screate(H5S_SCALAR), H5Sclose, "make a dataspace");
}

Id vector_space(hsize_t n) {
  return Id(H5Screate_simple(1, &n, nullptr), H5Sclose, "make a dataspace");
}

void write_attribute(hid_t obj, const char *name, hid_t file_type, hid_t mem_type, hid_t space,
                     const void *data) {
  if (H5Aexists(obj, name) > 0) must(H5Adelete(obj, name), "replace an attribute");
  Id a(H5Acreate2(obj, name, file_type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
       "create an attribute");
  must(H5Awrite(a.get(), mem_type, data), "write an attribute");
}

void attr(hid_t obj, const char *name, const std::string &value) {
  Id type(H5Tcopy(H5T_C_S1), H5Tclose, "make a string type");
  must(H5Tset_size(type.get(), value.size() + 1), "size a string type");
  must(H5Tset_strpad(type.get(), H5T_STR_NULLTERM), "make a string type");
  must(H5Tset_cset(type.get(), H5T_CSET_UTF8), "make a string type");
  write_attribute(obj, name, type.get(), type.get(), scalar_space().get(), value.c_str());
}

void attr(hid_t obj, const char *name, double value) {
  write_attribute(obj, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, scalar_space().get(), &value);
}

void attr_int(hid_t obj, const char *name, long long value) {
  const int64_t v = value;
  write_attribute(obj, name, H5T_STD_I64LE, H5T_NATIVE_INT64, scalar_space().get(), &v);
}

void attr_uint(hid_t obj, const char *name, uint64_t value) {
  write_attribute(obj, name, H5T_STD_U64LE, H5T_NATIVE_UINT64, scalar_space().get(), &value);
}

void attr(hid_t obj, const char *name, const std::vector<float> &values) {
  write_attribute(obj, name, H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, vector_space(values.size()).get(),
                  values.data());
}

void attr(hid_t obj, const char *name, const std::vector<int32_t> &values) {
  write_attribute(obj, name, H5T_STD_I32LE, H5T_NATIVE_INT32, vector_space(values.size()).get(),
                  values.data());
}

struct MarkerRecord {
  uint64_t frame;
  uint8_t kind;
  uint64_t frames;
};

class Hdf5Writer final : public Writer {
 public:
  Hdf5Writer(const std::string &path, const RecordingInfo &info)
      : path_(path), part_(path + ".part"), raw_(info.raw_codes) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // failures are reported by the tool
    file_ = Id(H5Fcreate(part_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose,
               ("create " + part_).c_str());
    try {
      describe_rack(info);
      for (const SlotLayout &s : info.slots)
        add_slot(s);
    } catch (...) {
      discard();
      throw;
    }
  }

  ~Hdf5Writer() override { close(); }

  void rows(size_t index, const uint32_t *codes, size_t rows) override {
    SlotSet &s = sets_[index];
    const size_t n = s.layout.channels;
    if (raw_) {
      s.codes.insert(s.codes.end(), codes, codes + rows * n);
    } else {
      const size_t at = s.values.size();
      s.values.resize(at + rows * n);
      for (size_t i = 0; i < rows * n; ++i) {
        s.values[at + i] = code_value(codes[i], s.layout.channel[i % n]);
      }
    }
    s.pending += rows;
    if (s.pending >= s.chunk_rows * 4) write_pending(s);
  }

  void marker(const Marker &m) override {
    markers_.push_back(MarkerRecord{m.frame, static_cast<uint8_t>(m.kind), m.frames});
  }

  void finish(const Outcome &o) override {
    for (SlotSet &s : sets_)
      write_pending(s);
    write_markers();
    Id stats(H5Gcreate2(file_.get(), "statistics", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose,
             "create the statistics group");
    const hid_t g = stats.get();
    attr_int(g, "packets", o.stats.packets);
    attr_uint(g, "lost_packets", o.stats.lost_packets);
    attr_uint(g, "out_of_order", o.stats.out_of_order);
    attr_uint(g, "status1", o.stats.status1);
    attr_uint(g, "status2", o.stats.status2);
    attr_uint(g, "status3", o.stats.status3);
    attr_uint(g, "status4", o.stats.status4);
    attr_uint(g, "lost_frames", o.gaps.lost_frames);
    attr_uint(g, "overrun_frames", o.gaps.overrun_frames);
    attr_uint(g, "invalid_frames", o.gaps.invalid_frames);
    stats.reset();
    const hid_t root = file_.get();
    attr_uint(root, "frames", o.frames);
    attr(root, "duration_s", o.seconds);
    attr(root, "end", end_name(o.end));
    attr(root, "end_reason", o.reason);
    attr_int(root, "complete", o.end == Outcome::End::complete ? 1 : 0);
    attr_int(root, "data_lost", o.gaps.total() != 0 ? 1 : 0);
    close();
    if (std::rename(part_.c_str(), path_.c_str()) != 0) {
      throw Failure("cannot rename " + part_ + " to " + path_);
    }
  }

  void discard() override {
    close();
    std::remove(part_.c_str());
  }

  std::string files() const override { return path_; }

 private:
  struct SlotSet {
    SlotLayout layout;
    Id dataset;
    size_t chunk_rows = 0;
    size_t pending = 0;  // rows buffered, not yet in the file
    uint64_t written = 0;
    std::vector<float> values;
    std::vector<uint32_t> codes;
  };

  void close() {
    for (SlotSet &s : sets_)
      s.dataset.reset();
    file_.reset();
  }

  void describe_rack(const RecordingInfo &info) {
    const hid_t root = file_.get();
    attr(root, "format", "kvda recording 1");
    attr(root, "address", info.address);
    attr(root, "identification", info.identification);
    attr_int(root, "rack_version", info.rack_version);
    attr(root, "library_version", info.library_version);
    attr(root, "start_time_utc", info.start_utc);
    attr_int(root, "clock_divisor", info.divisor);
    attr(root, "base_clock_hz", 48000000.0);
    attr(root, "frame_rate_hz", info.frame_rate);
    attr_uint(root, "frames_requested", info.frames_requested);
    attr_uint(root, "ring_samples", info.ring_samples);
    attr(root, "values", raw_ ? "converter codes" : "calibrated: code * scale + offset");
    attr(root, "missing", raw_ ? "4294967295" : "NaN");
    attr(root, "end", "recording");
    attr_int(root, "complete", 0);
  }

  void add_slot(const SlotLayout &l) {
    SlotSet s;
    s.layout = l;
    const hsize_t n = static_cast<hsize_t>(l.channels);
    s.chunk_rows = std::max<size_t>(64, 65536 / l.channels);
    const hsize_t dims[2] = {0, n}, maxdims[2] = {H5S_UNLIMITED, n};
    const hsize_t chunk[2] = {s.chunk_rows, n};
    Id space(H5Screate_simple(2, dims, maxdims), H5Sclose, "make a dataspace");
    Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "make dataset properties");
    must(H5Pset_chunk(dcpl.get(), 2, chunk), "set chunking");
    if (H5Zfilter_avail(H5Z_FILTER_DEFLATE) > 0) {
      must(H5Pset_shuffle(dcpl.get()), "set the shuffle filter");
      must(H5Pset_deflate(dcpl.get(), 1), "set compression");
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (raw_) {
      must(H5Pset_fill_value(dcpl.get(), H5T_NATIVE_UINT32, &kMissingCode), "set the fill value");
    } else {
      must(H5Pset_fill_value(dcpl.get(), H5T_NATIVE_FLOAT, &nan), "set the fill value");
    }
    const std::string name = "slot" + std::to_string(l.slot);
    s.dataset = Id(H5Dcreate2(file_.get(), name.c_str(), raw_ ? H5T_STD_U32LE : H5T_IEEE_F32LE,
                              space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                   H5Dclose, ("create dataset " + name).c_str());
    describe_slot(s.dataset.get(), l);
    sets_.push_back(std::move(s));
  }

  void describe_slot(hid_t d, const SlotLayout &l) {
    attr_int(d, "slot", l.slot);
    attr(d, "model", l.model);
    attr_int(d, "type", l.type);
    attr_int(d, "variant", l.variant);
    attr(d, "serial", l.serial);
    attr_int(d, "adc_bits", l.adc_bits);
    attr_int(d, "channels", l.channels);
    attr_int(d, "max_channels", l.max_channels);
    attr_int(d, "min_divisor", l.min_divisor);
    attr_int(d, "decimated", l.decimated ? 1 : 0);
    attr(d, "sample_rate_hz", l.sample_rate);
    attr(d, "library_sample_rate_hz", l.library_sample_rate);
    attr_int(d, "frames_per_row", l.frames_per_row());
    attr(d, "sampling",
         "row r starts at frame r * frames_per_row (time r / sample_rate_hz); channel c of the "
         "row was taken c * frames_per_row / channels frames later");
    std::vector<int32_t> range, exponent;
    std::vector<float> lo, hi, scale, offset;
    for (const ChannelSetting &c : l.channel) {
      range.push_back(c.range);
      exponent.push_back(c.exponent);
      lo.push_back(c.lo);
      hi.push_back(c.hi);
      scale.push_back(c.scale);
      offset.push_back(c.offset);
    }
    attr(d, "channel_range", range);
    attr(d, "range_lo", lo);
    attr(d, "range_hi", hi);
    attr(d, "range_exponent", exponent);
    attr(d, "calibration_scale", scale);
    attr(d, "calibration_offset", offset);
  }

  void write_pending(SlotSet &s) {
    if (s.pending == 0) return;
    const hsize_t n = static_cast<hsize_t>(s.layout.channels);
    const hsize_t start[2] = {s.written, 0}, count[2] = {s.pending, n};
    const hsize_t dims[2] = {s.written + s.pending, n};
    must(H5Dset_extent(s.dataset.get(), dims), "extend a dataset");
    Id file_space(H5Dget_space(s.dataset.get()), H5Sclose, "get a dataspace");
    must(H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr),
         "select rows");
    Id mem_space(H5Screate_simple(2, count, nullptr), H5Sclose, "make a dataspace");
    if (raw_) {
      must(H5Dwrite(s.dataset.get(), H5T_NATIVE_UINT32, mem_space.get(), file_space.get(),
                    H5P_DEFAULT, s.codes.data()),
           "write rows");
      s.codes.clear();
    } else {
      must(H5Dwrite(s.dataset.get(), H5T_NATIVE_FLOAT, mem_space.get(), file_space.get(),
                    H5P_DEFAULT, s.values.data()),
           "write rows");
      s.values.clear();
    }
    s.written += s.pending;
    s.pending = 0;
  }

  void write_markers() {
    Id kind(H5Tenum_create(H5T_NATIVE_UINT8), H5Tclose, "make the marker kind type");
    for (int k = 0; k <= static_cast<int>(MarkerKind::invalid); ++k) {
      const uint8_t v = static_cast<uint8_t>(k);
      must(H5Tenum_insert(kind.get(), marker_name(static_cast<MarkerKind>(k)), &v),
           "make the marker kind type");
    }
    Id mem(H5Tcreate(H5T_COMPOUND, sizeof(MarkerRecord)), H5Tclose, "make the marker type");
    must(H5Tinsert(mem.get(), "frame", HOFFSET(MarkerRecord, frame), H5T_NATIVE_UINT64),
         "make the marker type");
    must(H5Tinsert(mem.get(), "kind", HOFFSET(MarkerRecord, kind), kind.get()),
         "make the marker type");
    must(H5Tinsert(mem.get(), "frames", HOFFSET(MarkerRecord, frames), H5T_NATIVE_UINT64),
         "make the marker type");
    Id packed(H5Tcopy(mem.get()), H5Tclose, "make the marker type");
    must(H5Tpack(packed.get()), "pack the marker type");
    const hsize_t n = markers_.size(), maxn = H5S_UNLIMITED, chunk = 256;
    Id space(H5Screate_simple(1, &n, &maxn), H5Sclose, "make a dataspace");
    Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "make dataset properties");
    must(H5Pset_chunk(dcpl.get(), 1, &chunk), "set chunking");
    Id d(H5Dcreate2(file_.get(), "markers", packed.get(), space.get(), H5P_DEFAULT, dcpl.get(),
                    H5P_DEFAULT),
         H5Dclose, "create the markers dataset");
    if (n > 0) {
      must(H5Dwrite(d.get(), mem.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, markers_.data()),
           "write the markers");
    }
    attr(d.get(), "frame",
         "frames of the rack's frame clock since the start; a slot's row is frame / "
         "frames_per_row");
    attr(d.get(), "frames", "length of a gap (lost, overrun, invalid) in frames, else 0");
  }

  std::string path_;
  std::string part_;
  bool raw_;
  Id file_;
  std::vector<SlotSet> sets_;
  std::vector<MarkerRecord> markers_;
};

}  // namespace

std::unique_ptr<Writer> open_hdf5(const std::string &path, const RecordingInfo &info) {
  return std::make_unique<Hdf5Writer>(path, info);
}

}  // namespace kvda::tool
