// Decoding the ring's sample words frame by frame. Within a frame the receiver writes one data
// word per slot that carries a sample in that frame, in slot order; marker pairs stand only at
// the start of a frame. Each slot's words run through its active channels in order, and every
// version-3 packet (64 frames) starts at channel 0, so rows never straddle a packet. Loss is told
// by markers alone, never guessed from the codes: a lost packet's zero fill opens with its
// marker, and a frame stream's gap markers say how many frames are missing before a frame.
#include "frame_decoder.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kvda::reader {
namespace {

constexpr uint64_t kPacketFrames = 64;
constexpr uint64_t kSkipPiece = 1 << 20;  // frames of missing codes staged before a flush

bool point_kind_of(uint32_t payload, MarkerKind *kind) {
  switch (payload) {
    case KVDA_MARKER_SYNC:
      *kind = MarkerKind::sync;
      return true;
    case KVDA_MARKER_EXT_LOW:
      *kind = MarkerKind::ext_low;
      return true;
    case KVDA_MARKER_EXT_HIGH:
      *kind = MarkerKind::ext_high;
      return true;
    default:
      return false;
  }
}

bool is_ext(MarkerKind kind) {
  return kind == MarkerKind::ext_low || kind == MarkerKind::ext_high;
}

// Even numbers in [from, to): the frames in which a decimated slot carries a word.
uint64_t even_frames(uint64_t from, uint64_t to) {
  return (to + 1) / 2 - (from + 1) / 2;
}

}  // namespace

FrameDecoder::FrameDecoder(const std::vector<SlotLayout> &slots, StreamKind kind,
                           uint64_t frame_limit, SampleSink *sink)
    : packets_(kind == StreamKind::packets), limit_(frame_limit), sink_(sink) {
  for (const SlotLayout &l : slots) {
    Slot s;
    s.slot = l.slot;
    s.channels = static_cast<size_t>(std::max(1, l.channels));
    s.decimated = packets_ && l.decimated;
    slots_.push_back(std::move(s));
  }
}

FrameDecoder::State FrameDecoder::save() const {
  State s;
  s.frame = frame_;
  s.started = started_;
  for (const Slot &slot : slots_) {
    s.staged_sizes.push_back(slot.staged.size());
    s.packet_starts.push_back(slot.packet_start);
    s.begun.push_back(slot.begun);
    s.leads.push_back(slot.lead);
  }
  s.marker_size = markers_.size();
  s.last_marker_frames = markers_.empty() ? 0 : markers_.back().frames;
  s.gaps = gaps_;
  std::copy(std::begin(marker_counts_), std::end(marker_counts_), s.marker_counts);
  s.realigned = realigned_;
  s.fill = fill_;
  return s;
}

void FrameDecoder::restore(const State &s) {
  frame_ = s.frame;
  started_ = s.started;
  for (size_t i = 0; i < slots_.size(); ++i) {
    slots_[i].staged.resize(s.staged_sizes[i]);
    slots_[i].packet_start = s.packet_starts[i];
    slots_[i].begun = s.begun[i];
    slots_[i].lead = s.leads[i];
  }
  markers_.resize(s.marker_size);
  if (!markers_.empty()) markers_.back().frames = s.last_marker_frames;
  gaps_ = s.gaps;
  std::copy(std::begin(s.marker_counts), std::end(s.marker_counts), marker_counts_);
  realigned_ = s.realigned;
  fill_ = s.fill;
  points_.clear();
}

void FrameDecoder::add_marker(uint64_t frame, MarkerKind kind, uint64_t length) {
  // Consecutive gaps of one kind (a run of lost packets) make one marker; each gap of unknown
  // length stays a marker of its own.
  if (is_gap(kind) && kind != MarkerKind::lost_unknown && !markers_.empty()) {
    Marker &last = markers_.back();
    if (last.kind == kind && last.frame + last.frames == frame) {
      last.frames += length;
      return;
    }
  }
  markers_.push_back(Marker{frame, kind, length});
  ++marker_counts_[static_cast<int>(kind)];
}

bool FrameDecoder::in_frame(size_t index, uint64_t frame) const {
  return !slots_[index].decimated || (frame & 1) == 0;
}

bool FrameDecoder::carries_words(uint64_t frame) const {
  for (size_t s = 0; s < slots_.size(); ++s) {
    if (in_frame(s, frame)) return true;
  }
  return false;
}

bool FrameDecoder::take_word(Slot &slot, uint32_t word) {
  if (word == KVDA_MARKER || KVDA_WORD_SLOT(word) != static_cast<unsigned>(slot.slot)) {
    return false;
  }
  const size_t want = slot.staged.size() % slot.channels;
  const size_t channel = KVDA_WORD_CHANNEL(word);
  if (channel != want) {
    // The frame stream is not filled where frames were lost; its channels then jump.
    if (packets_ || channel >= slot.channels) return false;
    const size_t skipped = (channel + slot.channels - want) % slot.channels;
    slot.staged.insert(slot.staged.end(), skipped, kMissingCode);
    if (slot.begun) {
      ++realigned_;
    } else {
      slot.lead = skipped;  // the stream began in the middle of a row
    }
  }
  slot.begun = true;
  slot.staged.push_back(KVDA_WORD_CODE(word));
  return true;
}

void FrameDecoder::begin_packet() {
  for (Slot &s : slots_)
    s.packet_start = s.staged.size();
}

void FrameDecoder::end_of_packet() {
  // A zero packet that stands in for a lost one carries no samples: its codes become missing.
  // The recording may end inside it: then only its frames up to the end are.
  if (fill_.packet) {
    for (Slot &s : slots_) {
      std::fill(s.staged.begin() + static_cast<std::ptrdiff_t>(s.packet_start), s.staged.end(),
                kMissingCode);
    }
    const uint64_t frames = frame_ % kPacketFrames == 0 ? kPacketFrames : frame_ % kPacketFrames;
    add_marker(frame_ - frames, MarkerKind::lost, frames);
    gaps_.lost_frames += frames;
    fill_.packet = false;
    fill_.after = true;
  }
  begin_packet();
}

bool FrameDecoder::take_marker(uint32_t payload, bool recording) {
  MarkerKind kind;
  if (point_kind_of(payload, &kind)) {
    if (recording) points_.push_back(kind);
    return true;
  }
  if (payload == KVDA_MARKER_LOST_PACKET) {
    if (!packets_ || frame_ % kPacketFrames != 0) return false;
    // Before the stream's first data word the pair may open the recording's first packet (every
    // datagram of a rack can arrive cut short) or a packet without words taken before the stream
    // was announced: the words cannot tell them apart, so the first packet is then taken as the
    // stand-in, which marks at worst one real packet missing and never passes zeros off as data.
    (void)recording;
    fill_.packet = true;
    return true;
  }
  if (KVDA_MARKER_IS_GAP(payload)) {
    // A packet stream's gaps of unknown length stand before a packet; it counts no others.
    if (packets_ && (payload != KVDA_MARKER_GAP_UNKNOWN || frame_ % kPacketFrames != 0)) {
      return false;
    }
    if (!recording) return true;
    if (payload == KVDA_MARKER_GAP_UNKNOWN) {
      fill_.unknown = true;
    } else {
      add_missing(KVDA_MARKER_GAP_FRAMES(payload), MarkerKind::lost);
    }
    return true;
  }
  return false;
}

// The point markers read before the frame that is next. A zero fill's extension words are 0, so
// the library's external-sync markers at a fill tell the fill, not the rack: those at a fill
// are dropped, and at the first real packet after a run of fills the level the rack shows then
// is compared with the level before the run (the fill's first frame brings a marker low exactly
// when the level was high before it, the real packet one high exactly when it is high).
bool FrameDecoder::settle_pending() const {
  return packets_ && frame_ % kPacketFrames == 0 && fill_.after && !fill_.packet;
}

void FrameDecoder::place_point_markers() {
  const bool packet_start = packets_ && frame_ % kPacketFrames == 0;
  bool low = false, high = false;
  for (MarkerKind k : points_) {
    low = low || k == MarkerKind::ext_low;
    high = high || k == MarkerKind::ext_high;
  }
  const bool settle = !fill_.packet && fill_.after && packet_start;
  if (fill_.packet && packet_start && !fill_.after) fill_.level_high = low;
  for (MarkerKind k : points_) {
    if (!is_ext(k) || (!fill_.packet && !settle)) add_marker(frame_, k, 0);
  }
  if (settle) {
    if (high != fill_.level_high)
      add_marker(frame_, high ? MarkerKind::ext_high : MarkerKind::ext_low, 0);
    fill_.after = false;
  }
  points_.clear();
}

// After a frame gap of unknown length: the fewest frames that bring every slot's channel
// sequence to the channels of the frame at `words`, or 0 when its words do not tell.
uint64_t FrameDecoder::frames_to_realign(const uint32_t *words, size_t count) const {
  if (slots_.empty() || count < slots_.size()) return 0;
  const auto skipped = [&](size_t s, uint64_t *k) {
    const Slot &slot = slots_[s];
    const uint32_t w = words[s];
    if (w == KVDA_MARKER || KVDA_WORD_SLOT(w) != static_cast<unsigned>(slot.slot) ||
        KVDA_WORD_CHANNEL(w) >= slot.channels) {
      return false;
    }
    const size_t want = slot.staged.size() % slot.channels;
    *k = (KVDA_WORD_CHANNEL(w) + slot.channels - want) % slot.channels;
    return true;
  };
  size_t widest = 0;
  for (size_t s = 1; s < slots_.size(); ++s) {
    if (slots_[s].channels > slots_[widest].channels) widest = s;
  }
  uint64_t k = 0;
  if (!skipped(widest, &k)) return 0;
  for (size_t s = 0; s < slots_.size(); ++s) {
    uint64_t ks = 0;
    if (!skipped(s, &ks) || k % slots_[s].channels != ks) return 0;
  }
  return k;
}

// A gap of unknown length that the host's time puts at `frames` frames: the nearest length
// that keeps the rows after it whole (whole packets; for a frame stream, `least` plus whole
// turns of every slot's channels), and no less than `least`.
uint64_t FrameDecoder::estimated_gap(double frames, uint64_t least) const {
  uint64_t unit = kPacketFrames;
  if (!packets_) {
    unit = 1;
    for (const Slot &s : slots_) {
      unit = std::lcm(unit, static_cast<uint64_t>(s.channels));
      if (unit > kPacketFrames * kPacketFrames) return least;
    }
  }
  const double over = (frames - static_cast<double>(least)) / static_cast<double>(unit);
  if (!(over > 0.5) || !std::isfinite(over)) return least;
  return least + unit * static_cast<uint64_t>(std::llround(over));
}

FrameDecoder::Result FrameDecoder::decode(const uint32_t *words, size_t count, uint64_t frames,
                                          double frames_by_time) {
  if (done()) return Result::nothing;
  const State before = save();
  bool seen_data = started_;
  bool bad = false;
  uint64_t decoded = 0;
  size_t i = 0;
  while (!bad && !done()) {
    while (i < count && words[i] == KVDA_MARKER) {
      if (i + 1 >= count || !take_marker(words[i + 1], seen_data)) {
        bad = true;
        break;
      }
      i += 2;
    }
    if (bad || done()) break;
    // A frame in which no slot carries a word (every slot decimated, odd frame) ends a packet
    // without words of its own: it still counts while the chunk's frames say it came.
    if (i == count && (!seen_data || carries_words(frame_) || decoded >= frames)) {
      // After a fill, the level is settled by the packet that follows it; when the chunk ends
      // before that packet, it may be another fill: the markers wait for the next chunk.
      if (!settle_pending()) place_point_markers();
      break;
    }
    seen_data = true;
    // A frame stream whose channels jump where no gap marker told of lost frames has lost an
    // unknown number of them, as after a gap marker of unknown length.
    const uint64_t realign = packets_ || slots_.empty() || !slots_[0].begun
                                 ? 0
                                 : frames_to_realign(words + i, count - i);
    if (fill_.unknown || realign != 0) {
      fill_.unknown = false;
      add_marker(frame_, MarkerKind::lost_unknown, 0);
      gaps_.add(MarkerKind::lost_unknown, 0);
      // The frames after the gap in these words end where the host's time puts the stream.
      uint64_t missing = realign;
      if (frames_by_time >= 0) {
        const uint64_t after = frames > decoded ? frames - decoded : 0;
        missing = estimated_gap(frames_by_time - static_cast<double>(frame_ + after), realign);
      }
      add_missing(missing, MarkerKind::lost);
      if (done()) break;
    }
    place_point_markers();
    for (size_t s = 0; s < slots_.size() && !bad; ++s) {
      if (!in_frame(s, frame_)) continue;
      bad = i == count || !take_word(slots_[s], words[i]);
      ++i;
    }
    if (bad) break;
    ++frame_;
    ++decoded;
    if (packets_ && (frame_ % kPacketFrames == 0 || done())) end_of_packet();
  }
  if (!bad && !started_) {
    if (!seen_data) return Result::nothing;
    // Frames without data before the first data word are packets the receiver took before
    // the new stream was announced; they are whole packets and not part of the recording.
    const uint64_t unit = packets_ ? kPacketFrames : 1;
    bad = decoded > frames || (!done() && (frames - decoded) % unit != 0);
  } else if (!bad) {
    bad = done() ? decoded > frames : decoded != frames;
  }
  if (bad) {
    restore(before);
    skip(frames, MarkerKind::invalid);
    return Result::rejected;
  }
  started_ = true;
  return Result::decoded;
}

// Missing codes for `frames` frames behind a gap marker, within the frame limit.
void FrameDecoder::add_missing(uint64_t frames, MarkerKind why) {
  if (limit_ != 0) frames = std::min(frames, limit_ - frame_);
  if (frames == 0) return;
  add_marker(frame_, why, frames);
  gaps_.add(why, frames);
  while (frames > 0) {
    const uint64_t piece = std::min(frames, kSkipPiece);
    for (Slot &s : slots_) {
      const uint64_t n = s.decimated ? even_frames(frame_, frame_ + piece) : piece;
      s.staged.insert(s.staged.end(), n, kMissingCode);
    }
    frame_ += piece;
    frames -= piece;
    if (frames > 0) flush();
  }
}

void FrameDecoder::skip(uint64_t frames, MarkerKind why) {
  if (!started_ || done()) return;
  add_missing(frames, why);
  // What the skipped words said about fills and the external sync level is gone with them.
  fill_ = Fill{};
  points_.clear();
  begin_packet();
}

void FrameDecoder::continue_stream() {
  fill_ = Fill{};
  points_.clear();
}

void FrameDecoder::flush() {
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot &s = slots_[i];
    const size_t rows = s.staged.size() / s.channels;
    if (rows == 0) continue;
    const size_t used = rows * s.channels;
    sink_->rows(i, s.staged.data(), rows);
    s.staged.erase(s.staged.begin(), s.staged.begin() + static_cast<std::ptrdiff_t>(used));
    s.packet_start = s.packet_start > used ? s.packet_start - used : 0;
  }
  std::stable_sort(markers_.begin(), markers_.end(),
                   [](const Marker &a, const Marker &b) { return a.frame < b.frame; });
  for (const Marker &m : markers_)
    sink_->marker(m);
  markers_.clear();
}

}  // namespace kvda::reader
