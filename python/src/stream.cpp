// Blocks and recordings as Python dicts, and the stream object.
#include "stream.h"

#include <vector>

#include "arrays.h"
#include "describe.h"
#include "library.h"

namespace kvda::python {
namespace {

py::dict stats_dict(const kvda_stats_t &s) {
  py::dict d;
  d["packets"] = static_cast<long long>(s.packets);
  d["lost_packets"] = s.lost_packets;
  d["out_of_order"] = s.out_of_order;
  d["status1"] = s.status1;
  d["status2"] = s.status2;
  d["status3"] = s.status3;
  d["status4"] = s.status4;
  return d;
}

py::list markers_list(const std::vector<reader::Marker> &markers) {
  py::list out;
  for (const reader::Marker &m : markers)
    out.append(py::make_tuple(m.frame, reader::marker_name(m.kind), m.frames));
  return out;
}

// Python gets these by position, so the order is part of the interface; the last entry counts
// gaps, the others count frames.
py::tuple gaps_tuple(const reader::GapCounts &g) {
  return py::make_tuple(g.lost_frames, g.overrun_frames, g.invalid_frames, g.unknown_gaps);
}

size_t channels_of(const reader::Layout &layout, size_t index) {
  return static_cast<size_t>(layout.slots[index].channels);
}

// Needs the GIL, and empties the block: each slot's code vector is moved into its array, so a
// block can be converted only once. Slots stand in the layout's order, which lets index i find the
// channel count that gives the array its columns.
py::dict block_dict(reader::Block &b, const reader::Layout &layout) {
  py::dict d;
  d["sequence"] = b.sequence;
  d["first_frame"] = b.first_frame;
  d["frames"] = b.frames;
  py::list first_rows, codes;
  for (size_t i = 0; i < b.slots.size(); ++i) {
    reader::SlotRows &rows = b.slots[i];
    first_rows.append(rows.first_row);
    codes.append(owning_array(std::move(rows.codes), rows.rows, channels_of(layout, i)));
    // StreamCore reuses its block for the next read, so the moved-from vector is put into a known
    // empty state.
    rows.codes = {};
  }
  d["first_rows"] = first_rows;
  d["codes"] = codes;
  d["markers"] = markers_list(b.markers);
  d["gaps"] = gaps_tuple(b.gaps);
  d["stats"] = stats_dict(b.stats);
  d["backlog"] = py::make_tuple(b.backlog.frames, b.backlog.ring_share);
  return d;
}

reader::ReaderOptions options(uint64_t block_frames, uint64_t frame_limit) {
  reader::ReaderOptions o;
  o.block_frames = block_frames;
  o.frame_limit = frame_limit;
  o.values = false;  // values are made from the codes where Python asks for them
  return o;
}

// Every block of a recording, gathered per slot.
struct Gathered {
  std::vector<std::vector<uint32_t>> codes;
  std::vector<size_t> rows;
  std::vector<reader::Marker> markers;

  Gathered(const reader::Layout &layout, uint64_t frames) {
    for (const reader::SlotLayout &s : layout.slots) {
      // Room for every row that starts within the frames, the extra one covering a row cut by the
      // end. For 1000 frames of a decimated slot with 8 channels a row spans 16 frames, so 1000 /
      // 16 + 1 = 63 rows, or 504 codes, are reserved.
      const uint64_t expected = frames / static_cast<uint64_t>(s.frames_per_row()) + 1;
      codes.emplace_back().reserve(expected * static_cast<uint64_t>(s.channels));
      rows.push_back(0);
    }
  }
  void add(const reader::Block &b) {
    for (size_t i = 0; i < b.slots.size(); ++i) {
      codes[i].insert(codes[i].end(), b.slots[i].codes.begin(), b.slots[i].codes.end());
      rows[i] += b.slots[i].rows;
    }
    markers.insert(markers.end(), b.markers.begin(), b.markers.end());
  }
};

}  // namespace

StreamCore::StreamCore(std::shared_ptr<Connection> connection, uint64_t block_frames,
                       uint64_t frame_limit)
    : connection_(std::move(connection)) {
  LibraryCall call;
  connection_->require_usable();
  // Kept for the stream's life, so its blocks are shaped by the settings it was created with.
  layout_ = connection_->layout();
  acquisition_ = std::make_unique<Acquisition>(connection_, options(block_frames, frame_limit));
}

StreamCore::~StreamCore() {
  if (acquisition_ == nullptr || !acquisition_->running()) return;
  LibraryCall call;
  acquisition_->end();
}

void StreamCore::start() {
  LibraryCall call;
  acquisition_->start();
}

// The lock is held until the acquisition answers, so library calls from other threads queue behind
// it while Python code goes on running. The dict is made after the inner scope, once the GIL is
// back.
py::object StreamCore::next() {
  bool got = false;
  {
    LibraryCall call;
    got = acquisition_->next(&block_);
  }
  if (!got) return py::none();
  return block_dict(block_, layout_);
}

void StreamCore::stop() {
  LibraryCall call;
  acquisition_->stop();
}

void StreamCore::close() {
  LibraryCall call;
  acquisition_->end();
}

bool StreamCore::running() const {
  return acquisition_->running();
}

py::dict StreamCore::layout() const {
  return layout_dict(layout_);
}

// The whole recording runs under one LibraryCall, so other threads' library calls wait until it
// ends. Results are declared outside that scope because they must outlive the lock and become
// Python objects only with the GIL held.
py::dict read_recording(const std::shared_ptr<Connection> &connection, uint64_t frames,
                        uint64_t block_frames) {
  reader::Layout layout;
  std::unique_ptr<Gathered> all;
  kvda_stats_t stats{};
  reader::GapCounts gaps;
  uint64_t decoded = 0;
  {
    LibraryCall call;
    connection->require_usable();
    layout = connection->layout();
    // The requested count becomes the frame limit, where 0 means no end, so the loop below relies
    // on a positive count to finish by itself.
    Acquisition acquisition(connection, options(block_frames, frames));
    all = std::make_unique<Gathered>(layout, frames);
    reader::Block block;
    try {
      acquisition.start();
      while (acquisition.next(&block))
        all->add(block);
    } catch (...) {
      // Whatever was thrown, even a failed allocation in add, acquisition ends while the lock is
      // still held, and the partial recording is dropped.
      acquisition.end();
      throw;
    }
    kvda_get_stats(&stats);
    gaps = acquisition.reader().gaps();
    decoded = acquisition.reader().frames();
  }
  py::dict d;
  d["layout"] = layout_dict(layout);
  // May be less than frames_requested when the stream ended early, so callers can compare the two.
  d["frames"] = decoded;
  d["frames_requested"] = frames;
  py::list codes;
  for (size_t i = 0; i < all->codes.size(); ++i)
    codes.append(owning_array(std::move(all->codes[i]), all->rows[i], channels_of(layout, i)));
  d["codes"] = codes;
  d["markers"] = markers_list(all->markers);
  d["gaps"] = gaps_tuple(gaps);
  d["stats"] = stats_dict(stats);
  return d;
}

void bind_stream(py::module_ &m) {
  py::class_<StreamCore>(m, "StreamCore", "The acquisition behind kvda.Stream (internal).")
      .def("start", &StreamCore::start)
      .def("next", &StreamCore::next)
      .def("stop", &StreamCore::stop)
      .def("close", &StreamCore::close)
      .def("layout", &StreamCore::layout)
      .def_property_readonly("running", &StreamCore::running);
}

}  // namespace kvda::python
