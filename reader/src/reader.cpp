// The Reader: polls the ring, decodes what arrived into per-slot rows and markers, and cuts them
// into blocks of whole frames. Rows wait in per-slot queues until every row that starts inside
// a block is complete, so each block holds exactly the rows that start in its frames.
#include <algorithm>
#include <cmath>

#include "frame_decoder.h"
#include "kvda/reader.h"
#include "kvda/time_base.h"
#include "ring_reader.h"

namespace kvda::reader {
namespace {

constexpr uint64_t kPacketFrames = 64;
constexpr int kDrainReads = 100;           // looks at the ring after the stop, at most
constexpr uint64_t kGapPieceBlocks = 16;   // blocks of a reconnect gap staged at a time
constexpr double kMostEstimatedGapS = 10;  // the longest gap of unknown length given rows

}  // namespace

// Rows and markers decoded but not yet handed out in a block.
struct Reader::Pending : SampleSink {
  explicit Pending(const Layout &layout) {
    for (const SlotLayout &s : layout.slots)
      channels.push_back(static_cast<size_t>(std::max(1, s.channels)));
    codes.resize(channels.size());
    taken.resize(channels.size(), 0);
    first_row.resize(channels.size(), 0);
  }
  void rows(size_t index, const uint32_t *c, size_t n) override {
    codes[index].insert(codes[index].end(), c, c + n * channels[index]);
  }
  void marker(const Marker &m) override { markers.push_back(m); }
  size_t rows_of(size_t index) const {
    return (codes[index].size() - taken[index]) / channels[index];
  }
  // Hands the next `n` codes of slot `index` out. The codes handed out are dropped from the
  // queue's front only once they are as many as those left, so that cutting many blocks from a
  // long backlog moves each code a few times at most.
  void take(size_t index, size_t n, std::vector<uint32_t> *out) {
    std::vector<uint32_t> &c = codes[index];
    const auto from = c.begin() + static_cast<std::ptrdiff_t>(taken[index]);
    out->assign(from, from + static_cast<std::ptrdiff_t>(n));
    taken[index] += n;
    if (taken[index] >= c.size() - taken[index]) {
      c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(taken[index]));
      taken[index] = 0;
    }
  }

  std::vector<size_t> channels;
  std::vector<std::vector<uint32_t>> codes;  // rows x channels, from row first_row on
  std::vector<size_t> taken;                 // codes at the front already handed out
  std::vector<uint64_t> first_row;
  std::vector<Marker> markers;  // in frame order
};

Reader::Reader(Layout layout, RingAccess ring, ReaderOptions options)
    : layout_(std::move(layout)), options_(options) {
  if (options_.block_frames == 0 || options_.block_frames % kPacketFrames != 0) {
    throw Error("the block length must be a multiple of 64 frames");
  }
  pending_ = std::make_unique<Pending>(layout_);
  decoder_ = std::make_unique<FrameDecoder>(layout_.slots, layout_.kind, options_.frame_limit,
                                            pending_.get());
  ring_ = std::make_unique<RingReader>(ring, stream_shape(layout_));
  time_ = std::make_unique<TimeBase>(layout_.frame_rate);
}

Reader::~Reader() = default;

void Reader::begin() {
  ring_->begin();
}

bool Reader::started() const {
  return decoder_->started();
}

bool Reader::done() const {
  return decoder_->done();
}

uint64_t Reader::frames() const {
  return decoder_->frames();
}

GapCounts Reader::gaps() const {
  return decoder_->gaps();
}

uint64_t Reader::marker_count(MarkerKind kind) const {
  // A reconnect gap reaches the decoder in pieces.
  if (kind == MarkerKind::reconnect) return reconnections_.size();
  return decoder_->marker_count(kind);
}

void Reader::resume(RingAccess ring) {
  ring_ = std::make_unique<RingReader>(ring, stream_shape(layout_));
  ring_->begin();
  resuming_ = decoder_->started() && !decoder_->done();
}

// The new stream's first look: the host time from the last frame received to the new stream's
// first frame (the look's time less the frames it found), at the fitted rate.
void Reader::bridge_outage(const Chunk &chunk) {
  resuming_ = false;
  const uint64_t frame = decoder_->frames();
  TimeFit fit = time_->fit();
  if (!fit.valid) fit = time_->whole_fit();
  double rate = fit.valid ? fit.rate : layout_.frame_rate;
  if (!(rate > 0)) rate = 1;
  const double look_s = chunk.monotonic_ns * 1e-9;
  double last_s = look_s;
  if (fit.valid) {
    last_s = fit.monotonic_of(frame);
  } else if (!time_->points().empty()) {
    const TimePoint &p = time_->points().back();
    last_s = p.monotonic_ns * 1e-9 + static_cast<double>(frame - p.frame) / rate;
  }
  const double first_new_s = look_s - static_cast<double>(chunk.frames) / rate;
  const double seconds = std::max(0.0, first_new_s - last_s);
  // Whole packets keep every row of the new stream where its slots' channels begin.
  uint64_t frames =
      static_cast<uint64_t>(std::llround(seconds * rate / kPacketFrames)) * kPacketFrames;
  if (frames == 0) frames = kPacketFrames;
  Reconnection r;
  r.frame = frame;
  r.seconds = seconds;
  r.utc_s = fit.valid ? fit.utc_of(frame)
                      : last_s + static_cast<double>(chunk.realtime_ns - chunk.monotonic_ns) * 1e-9;
  r.frames = frames;
  gap_left_ = frames;
  decoder_->continue_stream();
  time_->restart();
  reconnections_.push_back(r);
}

// A piece of the reconnect gap at a time, so that a long outage at a fast clock never stands in
// memory whole; the new stream's first chunk follows the gap's last piece.
void Reader::emit_gap() {
  const uint64_t piece = std::min(gap_left_, options_.block_frames * kGapPieceBlocks);
  decoder_->skip(piece, MarkerKind::reconnect);
  decoder_->flush();
  gap_left_ -= piece;
  if (decoder_->done()) {
    // The frame limit came first: the gap ends there, and so does the recording.
    Reconnection &r = reconnections_.back();
    r.frames = decoder_->frames() - r.frame;
    gap_left_ = 0;
    held_.reset();
  }
  if (gap_left_ == 0 && held_) {
    const std::unique_ptr<Chunk> chunk = std::move(held_);
    take_chunk(*chunk);
  }
}

bool Reader::read_ring() {
  if (gap_left_ > 0) {
    emit_gap();
    return true;
  }
  auto chunk = std::make_unique<Chunk>();
  if (!ring_->next(chunk.get(), decoder_->started())) return false;
  if (resuming_ && chunk->frames > 0) {
    bridge_outage(*chunk);
    held_ = std::move(chunk);
    emit_gap();
    return true;
  }
  take_chunk(*chunk);
  return true;
}

// The stream's frame count when the chunk was read, by the running time fit (negative without
// one), for a gap of unknown length in it. A gap is given at most kMostEstimatedGapS of missing
// rows (they stand in memory at once until the blocks are cut), which also bounds what a poor fit
// can make of one.
double Reader::frames_by_time(const Chunk &chunk) const {
  const TimeFit &fit = time_->fit();
  if (!fit.valid) return -1.0;
  const double by_fit = (chunk.monotonic_ns * 1e-9 - fit.monotonic_s) * fit.rate;
  const double most = static_cast<double>(decoder_->frames() + chunk.frames) +
                      kMostEstimatedGapS * layout_.frame_rate;
  return std::min(by_fit, most);
}

void Reader::take_chunk(const Chunk &chunk) {
  published_ += chunk.frames;
  stats_ = chunk.stats;
  const double words = static_cast<double>(chunk.words.size());
  backlog_.frames = chunk.frames;
  backlog_.ring_share =
      chunk.overwritten ? std::max(1.0, words / ring_length()) : words / ring_length();
  const uint64_t breaks = decoder_->gaps().unknown_gaps;
  if (chunk.overwritten) {
    decoder_->skip(chunk.frames, MarkerKind::overrun);
  } else {
    decoder_->decode(chunk.words.data(), chunk.words.size(), chunk.frames, frames_by_time(chunk));
  }
  decoder_->flush();
  // After a gap of unknown length the frame numbers no longer tell how much time passed: the
  // time base starts afresh.
  if (decoder_->gaps().unknown_gaps != breaks) time_->restart();
  // Every frame published so far is decoded or counted as missing, so the count pairs with the
  // look's time.
  if (decoder_->started() && !decoder_->done()) {
    time_->add(decoder_->frames(), chunk.monotonic_ns, chunk.realtime_ns);
  }
}

const TimeFit &Reader::time_fit() const {
  return time_->fit();
}

TimeFit Reader::whole_time_fit() const {
  return time_->whole_fit();
}

const std::vector<TimePoint> &Reader::time_points() const {
  return time_->points();
}

double Reader::ring_length() const {
  return static_cast<double>(layout_.ring_samples != 0 ? layout_.ring_samples : 1);
}

// Rows of slot `index` that start before frame `end`: row r starts at r * frames_per_row -
// lead, and a row that starts before the stream does belongs to the first block.
uint64_t Reader::rows_before(size_t index, uint64_t end) const {
  if (end == 0) return 0;
  const uint64_t per_row = static_cast<uint64_t>(layout_.slots[index].frames_per_row());
  const uint64_t lead = decoder_->lead(index);
  return (end + lead + per_row - 1) / per_row;
}

bool Reader::cut_block(uint64_t end, bool last, Block *block) {
  if (!decoder_->started() || end <= block_start_) return false;
  Pending &p = *pending_;
  std::vector<size_t> take(p.codes.size());
  for (size_t i = 0; i < p.codes.size(); ++i) {
    const uint64_t wanted = rows_before(i, end);
    const uint64_t have = p.first_row[i] + p.rows_of(i);
    // A row that the end of the stream cut off never becomes complete: the last block goes
    // without it. Any other block waits until its rows are in.
    if (have < wanted && !last) return false;
    take[i] = static_cast<size_t>(std::min(have, wanted) - p.first_row[i]);
  }

  block->sequence = sequence_++;
  block->first_frame = block_start_;
  block->frames = end - block_start_;
  block->stats = stats_;
  block->backlog = backlog_;
  block->time = time_->fit();
  block->gaps = GapCounts{};
  block->slots.resize(p.codes.size());
  for (size_t i = 0; i < p.codes.size(); ++i) {
    SlotRows &rows = block->slots[i];
    const size_t n = take[i] * p.channels[i];
    rows.first_row = p.first_row[i];
    rows.rows = take[i];
    p.take(i, n, &rows.codes);
    p.first_row[i] += take[i];
    rows.values.clear();
    if (options_.values) {
      rows.values.resize(n);
      code_values(layout_.slots[i].channel, rows.codes.data(), take[i], rows.values.data());
    }
  }

  // Markers that stand in the block; a gap that runs past its end is split there.
  block->markers.clear();
  size_t used = 0;
  for (; used < p.markers.size() && p.markers[used].frame < end; ++used) {
    Marker m = p.markers[used];
    if (is_gap(m.kind) && m.frame + m.frames > end) {
      Marker rest = m;
      rest.frame = end;
      rest.frames = m.frame + m.frames - end;
      m.frames = end - m.frame;
      p.markers[used] = rest;
      block->markers.push_back(m);
      block->gaps.add(m.kind, m.frames);
      break;  // the rest stays for the next block
    }
    block->markers.push_back(m);
    if (is_gap(m.kind)) block->gaps.add(m.kind, m.frames);
  }
  p.markers.erase(p.markers.begin(), p.markers.begin() + static_cast<std::ptrdiff_t>(used));
  block_start_ = end;
  return true;
}

// The block that is due next, once its rows are in: a whole one, or the last one of a stream
// that reached its frame limit.
bool Reader::take_ready(Block *block) {
  const uint64_t whole = block_start_ + options_.block_frames;
  if (decoder_->done() && decoder_->frames() <= whole) {
    return cut_block(decoder_->frames(), true, block);
  }
  return cut_block(whole, false, block);
}

bool Reader::next(Block *block) {
  if (take_ready(block)) return true;
  if (!read_ring()) return false;
  return take_ready(block);
}

bool Reader::drain(Block *block) {
  for (int i = 0; i < kDrainReads; ++i) {
    if (take_ready(block)) return true;
    if (gap_left_ > 0) --i;  // a gap being staged is no look at the ring
    if (decoder_->done() || !read_ring()) break;
  }
  // What is left: the frames decoded after the last whole block.
  return cut_block(decoder_->frames(), true, block);
}

}  // namespace kvda::reader
