// The HDF5 recording: one dataset per slot (rows x active channels, float32 values or uint32
// codes) with attributes that describe the slot, a markers dataset, the statistics, and root
// attributes that describe the rack and say how the recording ended. A chunk holds one channel
// over kChunkRows rows, so reading one channel over time reads only its own chunks (and one
// signal shuffled and deflated alone compresses several times better than rows of channels
// interleaved). Chunks are encoded on the worker pool and handed to HDF5 as they are (direct
// chunk write) in the order they were cut. The file is written under FILE.part and renamed when
// it is complete, interrupted or failed, so FILE always holds a readable recording.
#include <cmath>
#include <deque>
#include <limits>
#include <memory>

#include "errors.h"
#include "hdf5_support.h"
#include "kvda/rack_info.h"
#include "writer.h"

namespace kvda::tool {
namespace {

using h5::attr;
using h5::attr_int;
using h5::attr_uint;
using h5::Id;
using h5::must;

// Records blocks of samples into an HDF5 file while worker threads encode them. write passes each
// slot's rows to append, which sorts them into one column per channel; cut_chunks turns full
// columns into jobs for the pool, and write_ready writes the encoded results from the front of
// pending_. HDF5 is called from the thread that uses the writer, not from the jobs. finish flushes
// the remainder, adds what is known only at the end, closes the file and renames it, while abandon
// and discard stop without finishing. No rows may be added after finish.
constexpr size_t kChunkRows = 32768;  // 128 KiB of one channel

struct MarkerRecord {
  uint64_t frame;
  uint8_t kind;
  uint64_t frames;
};

// One channel's chunk on its way through the pool.
struct ChunkJob {
  // Index into sets_, not the slot's number in the rack.
  size_t slot = 0;
  hsize_t offset[2] = {0, 0};  // first row, channel
  std::vector<uint32_t> codes;
  std::vector<uint8_t> bytes;
  WorkPool::Ticket ticket;
};

class Hdf5Writer final : public Writer {
 public:
  Hdf5Writer(const std::string &path, const RecordingInfo &info, const WriterOptions &options,
             WorkPool &pool)
      : path_(path),
        part_(path + ".part"),
        raw_(info.raw_codes),
        options_(options),
        pool_(pool),
        max_pending_(static_cast<size_t>(4 * pool.threads() + 4)) {
    H5dont_atexit();  // the files are closed here; a failed close must not be retried at exit
    h5::quiet_errors();
    Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose, "make file properties");
    // Closing the file closes whatever is still open in it, also after a failed write.
    must(H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG), "set the close degree");
    file_ = Id(H5Fcreate(part_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), H5Fclose,
               "create " + part_);
    // A constructor that throws does not get its destructor run, so the half-made file has to be
    // closed and removed here.
    try {
      describe_rack(info);
      for (const SlotLayout &s : info.slots)
        add_slot(s);
    } catch (...) {
      discard();
      throw;
    }
  }

  ~Hdf5Writer() override { abandon(); }

  void write(const reader::Block &block) override {
    h5::quiet_errors();
    // Slots are paired by position, so a block must list them in the order of info.slots.
    for (size_t i = 0; i < block.slots.size() && i < sets_.size(); ++i)
      append(sets_[i], block.slots[i]);
    // Markers are collected in memory and stored by finish, when their number is known.
    for (const Marker &m : block.markers)
      markers_.push_back(MarkerRecord{m.frame, static_cast<uint8_t>(m.kind), m.frames});
    write_ready(false);
  }

  // The order of steps matters. Partly filled chunks are cut first so that write_ready(true)
  // includes them, and only then is each dataset set to its true length, because writing a chunk
  // extends it just to that chunk's first row. With 40000 rows the chunks start at rows 0 and
  // 32768, the extent grows to 1 and then 32769, and extend finally makes it 40000. The rename
  // comes last, after a checked close, so an error before it leaves the path as it was.
  void finish(const Outcome &o) override {
    h5::quiet_errors();
    for (SlotSet &s : sets_) {
      if (s.fill > 0) cut_chunks(s);
    }
    write_ready(true);
    for (SlotSet &s : sets_)
      extend(s, s.rows);
    write_markers();
    write_statistics(o);
    const hid_t root = file_.get();
    attr_uint(root, "frames", o.frames);
    attr(root, "duration_s", o.seconds);
    // Replaces the "recording" that describe_rack stored, as "complete" below replaces its 0; a
    // file that never got this far keeps those first values.
    attr(root, "end", end_name(o.end));
    attr(root, "end_reason", o.reason);
    attr_int(root, "complete", o.end == Outcome::End::complete ? 1 : 0);
    attr_int(root, "data_lost", o.gaps.any() ? 1 : 0);
    close_checked();
    rename_part(part_, path_, options_.overwrite);
  }

  void discard() override {
    abandon();
    std::remove(part_.c_str());
  }

  // Waits for each job before clearing the queue, because a running job writes into its element of
  // pending_. Errors of the jobs are dropped, as the results are no longer wanted and nothing may
  // escape a noexcept function. Datasets are closed before the file. A second call finds nothing
  // to do, so the destructor may run it after finish or discard, and the .part file stays unless
  // discard removes it.
  void abandon() noexcept override {
    h5::quiet_errors();
    for (ChunkJob &j : pending_) {
      try {
        pool_.wait(j.ticket);
      } catch (...) {
      }
    }
    pending_.clear();
    for (SlotSet &s : sets_)
      s.dataset.reset();
    file_.reset();
  }

  std::string files() const override { return path_; }
  std::string part_files() const override { return part_; }

 private:
  struct SlotSet {
    SlotLayout layout;
    Id dataset;
    size_t index = 0;
    uint64_t rows = 0;                           // rows received
    uint64_t extent = 0;                         // rows the dataset has so far
    size_t fill = 0;                             // rows in the chunks being filled
    std::vector<std::vector<uint32_t>> columns;  // one per channel, kChunkRows long
  };

  void append(SlotSet &s, const reader::SlotRows &r) {
    const size_t n = static_cast<size_t>(s.layout.channels);
    // A slot without codes still advances by r.rows, filled with the missing code, so that row
    // numbers keep matching the frame clock.
    const bool missing = r.codes.empty();
    for (size_t row = 0; row < r.rows; ++row) {
      for (size_t c = 0; c < n; ++c)
        s.columns[c][s.fill] = missing ? kMissingCode : r.codes[row * n + c];
      // Must be counted before the cut, which works out the chunk's first row as rows - fill.
      ++s.rows;
      if (++s.fill == kChunkRows) cut_chunks(s);
    }
  }

  // Hands the slot's chunks to the pool, the rows after `fill` made missing (the fill value;
  // HDF5 keeps a whole chunk also where it runs past the dataset's end).
  void cut_chunks(SlotSet &s) {
    // For a full chunk this is a multiple of kChunkRows, as a direct chunk write needs: 65536 rows
    // with fill 32768 start at 32768. A short chunk is cut by finish alone, since rows appended
    // after it would start off the chunk grid.
    const hsize_t first = s.rows - s.fill;
    for (size_t c = 0; c < s.columns.size(); ++c) {
      ChunkJob job;
      job.slot = s.index;
      job.offset[0] = first;
      job.offset[1] = c;
      job.codes = std::move(s.columns[c]);
      std::fill(job.codes.begin() + static_cast<std::ptrdiff_t>(s.fill), job.codes.end(),
                kMissingCode);
      // The move took the column's storage, and append writes by index, so the column must get its
      // full length back.
      s.columns[c].assign(kChunkRows, kMissingCode);
      pending_.push_back(std::move(job));
      ChunkJob &j = pending_.back();
      // The pointer goes into the slot's layout, which stays in place because sets_ does not grow
      // once the constructor is done. Raw recordings pass null, matching their dataset of uint32
      // codes.
      const ChannelSetting *channel = raw_ ? nullptr : &s.layout.channel[c];
      const Compression compression = options_.compression;
      j.ticket = pool_.submit([&j, channel, compression] {
        j.bytes = encode_chunk(j.codes.data(), j.codes.size(), channel, compression);
        // Frees the codes as soon as they are encoded, so a job waiting for its turn holds just
        // the encoded bytes.
        j.codes = {};
      });
    }
    s.fill = 0;
  }

  // Writes the encoded chunks at the front of the line: those that are done, and with `all`,
  // or while too many wait, the others as they get done.
  void write_ready(bool all) {
    while (!pending_.empty()) {
      ChunkJob &j = pending_.front();
      // Stops at the first unfinished job even if later ones are done, which keeps the chunks in
      // the order they were cut.
      if (!all && pending_.size() <= max_pending_ && !pool_.ready(j.ticket)) return;
      pool_.wait(j.ticket);
      SlotSet &s = sets_[j.slot];
      // HDF5 takes a chunk only where its offset lies inside the dataset, so the chunk's first row
      // has to exist before the write. The maximum matters because the channels of one cut share
      // that row.
      extend(s, std::max<uint64_t>(s.extent, j.offset[0] + 1));
      // A direct write skips type conversion and filters. The filter mask 0 declares that each
      // filter of the dataset was applied, so the bytes must already be in the file's type and
      // match the pipeline set in add_slot.
      must(
          H5Dwrite_chunk(s.dataset.get(), H5P_DEFAULT, 0, j.offset, j.bytes.size(), j.bytes.data()),
          "write a chunk of slot" + std::to_string(s.layout.slot) + " to " + part_);
      // Removed only after the write; if that throws, the job stays queued for abandon to wait on.
      pending_.pop_front();
    }
  }

  void extend(SlotSet &s, uint64_t rows) {
    // Keeps a dataset from shrinking, which would cut off rows already stored.
    if (rows <= s.extent) return;
    const hsize_t dims[2] = {rows, static_cast<hsize_t>(s.layout.channels)};
    must(H5Dset_extent(s.dataset.get(), dims), "extend a dataset in " + part_);
    s.extent = rows;
  }

  void close_checked() {
    bool ok = true;
    // The reset stands left of && so that each dataset is closed even after an earlier one failed;
    // the same holds for the file below.
    for (SlotSet &s : sets_)
      ok = s.dataset.reset() && ok;
    if (ok) ok = H5Fflush(file_.get(), H5F_SCOPE_GLOBAL) >= 0;
    ok = file_.reset() && ok;
    if (!ok) must(-1, "write " + part_);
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
    attr(root, "compression", compression_text());
    attr(root, "end", "recording");
    attr_int(root, "complete", 0);
  }

  std::string compression_text() const {
    const Compression c = options_.compression;
    if (c == Compression::none) return "none";
    return std::string(compression_name(c)) + ": shuffle, deflate level " +
           std::to_string(deflate_level(c));
  }

  void add_slot(const SlotLayout &l) {
    SlotSet s;
    s.layout = l;
    s.index = sets_.size();
    // One full chunk per channel is held for each slot: 8 channels take 8 * 128 KiB = 1 MiB. The
    // initial zeros do not reach the file, since cut_chunks overwrites what lies beyond `fill`.
    s.columns.assign(static_cast<size_t>(l.channels), std::vector<uint32_t>(kChunkRows));
    const hsize_t n = static_cast<hsize_t>(l.channels);
    const hsize_t dims[2] = {0, n}, maxdims[2] = {H5S_UNLIMITED, n};
    const hsize_t chunk[2] = {kChunkRows, 1};
    Id space(H5Screate_simple(2, dims, maxdims), H5Sclose, "make a dataspace");
    Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "make dataset properties");
    must(H5Pset_chunk(dcpl.get(), 2, chunk), "set chunking");
    // Filters run in the order they are added, shuffle before deflate, and encode_chunk has to
    // produce bytes in that same form for readers to undo.
    if (options_.compression != Compression::none) {
      must(H5Pset_shuffle(dcpl.get()), "set the shuffle filter");
      must(H5Pset_deflate(dcpl.get(), static_cast<unsigned>(deflate_level(options_.compression))),
           "set compression");
    }
    // The fill value is what HDF5 returns for rows inside the extent whose chunk was never
    // written, so those read as missing too.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (raw_) {
      must(H5Pset_fill_value(dcpl.get(), H5T_NATIVE_UINT32, &kMissingCode), "set the fill value");
    } else {
      must(H5Pset_fill_value(dcpl.get(), H5T_NATIVE_FLOAT, &nan), "set the fill value");
    }
    const std::string name = "slot" + std::to_string(l.slot);
    s.dataset = Id(H5Dcreate2(file_.get(), name.c_str(), raw_ ? H5T_STD_U32LE : H5T_IEEE_F32LE,
                              space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                   H5Dclose, "create dataset " + name);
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
    // For example, with 8 frames per row and 4 channels, channel 3 was taken 3 * 8 / 4 = 6 frames
    // after the row's start.
    attr(d, "sampling",
         "row r starts at frame r * frames_per_row (time r / sample_rate_hz); channel c of the "
         "row was taken c * frames_per_row / channels frames later");
    std::vector<int32_t> range, exponent;
    std::vector<float> lo, hi, scale, offset;
    std::vector<std::string> units, range_units;
    // Element c of each array describes column c of the dataset. "units" is the unit of the stored
    // values, "code" when raw, while "range_units" belongs to the range limits in both cases.
    for (const ChannelSetting &c : l.channel) {
      range.push_back(c.range);
      exponent.push_back(c.exponent);
      lo.push_back(c.lo);
      hi.push_back(c.hi);
      scale.push_back(c.scale);
      offset.push_back(c.offset);
      range_units.push_back(reader::unit_name(c.exponent));
      units.push_back(raw_ ? "code" : range_units.back());
    }
    attr(d, "channel_range", range);
    attr(d, "range_lo", lo);
    attr(d, "range_hi", hi);
    attr(d, "range_exponent", exponent);
    attr(d, "range_units", range_units);
    attr(d, "units", units);
    attr(d, "calibration_scale", scale);
    attr(d, "calibration_offset", offset);
  }

  void write_statistics(const Outcome &o) {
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
    attr_uint(g, "dropped_frames", o.dropped_frames);
    attr_uint(g, "unknown_gaps", o.gaps.unknown_gaps);
    // Closed by hand because the destructor would swallow a failed close.
    if (!stats.reset()) must(-1, "write the statistics to " + part_);
  }

  void write_markers() {
    Id kind(H5Tenum_create(H5T_NATIVE_UINT8), H5Tclose, "make the marker kind type");
    // Relies on the marker kinds being numbered from 0 to kMarkerKinds - 1 without gaps.
    for (int k = 0; k < kMarkerKinds; ++k) {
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
    // The memory type follows the struct with its padding, the packed copy is what the file
    // stores. Where uint64_t is aligned to 8 bytes a record takes 24 bytes in memory and 8 + 1 + 8
    // = 17 in the file; HDF5 converts between them in H5Dwrite.
    Id packed(H5Tcopy(mem.get()), H5Tclose, "make the marker type");
    must(H5Tpack(packed.get()), "pack the marker type");
    const hsize_t n = markers_.size(), maxn = H5S_UNLIMITED, chunk = 256;
    Id space(H5Screate_simple(1, &n, &maxn), H5Sclose, "make a dataspace");
    Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "make dataset properties");
    must(H5Pset_chunk(dcpl.get(), 1, &chunk), "set chunking");
    Id d(H5Dcreate2(file_.get(), "markers", packed.get(), space.get(), H5P_DEFAULT, dcpl.get(),
                    H5P_DEFAULT),
         H5Dclose, "create the markers dataset");
    // Without markers the dataset is still created, with length 0, so readers can count on finding
    // it.
    if (n > 0) {
      must(H5Dwrite(d.get(), mem.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, markers_.data()),
           "write the markers to " + part_);
    }
    attr(d.get(), "frame",
         "frames of the rack's frame clock since the start; a slot's row is frame / "
         "frames_per_row");
    attr(d.get(), "frames", "length of a gap (lost, overrun, invalid) in frames, else 0");
    if (!d.reset()) must(-1, "write the markers to " + part_);
  }

  std::string path_;
  std::string part_;
  bool raw_;
  WriterOptions options_;
  // Borrowed: the pool must outlive the writer, whose destructor may still wait for jobs in it.
  WorkPool &pool_;
  size_t max_pending_;
  Id file_;
  std::vector<SlotSet> sets_;
  std::vector<MarkerRecord> markers_;
  std::deque<ChunkJob> pending_;  // in the order they were cut; deque keeps their addresses
};

}  // namespace

// Creates the .part file at once and throws Failure if that does not work, so a returned writer is
// ready for write.
std::unique_ptr<Writer> open_hdf5(const std::string &path, const RecordingInfo &info,
                                  const WriterOptions &options, WorkPool &pool) {
  return std::make_unique<Hdf5Writer>(path, info, options, pool);
}

}  // namespace kvda::tool
