// Decoding the ring's sample words frame by frame. Within a frame the receiver writes one data
// word per slot that carries a sample in that frame, in slot order; marker pairs stand only at
// the start of a frame. Each slot's words run through its active channels in order, and every
// version-3 packet (64 frames) starts at channel 0, so rows never straddle a packet.
#include "frame_decoder.h"

#include <algorithm>

namespace kvda::reader {
namespace {

constexpr uint64_t kPacketFrames = 64;
constexpr uint64_t kSkipPiece = 1 << 20;  // frames of missing codes staged before a flush

bool marker_kind_of(uint32_t payload, MarkerKind *kind) {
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
  s.zero_fills = zero_fills_;
  s.realigned = realigned_;
  s.packet_all_zero = packet_all_zero_;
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
  zero_fills_ = s.zero_fills;
  realigned_ = s.realigned;
  packet_all_zero_ = s.packet_all_zero;
}

void FrameDecoder::add_marker(uint64_t frame, MarkerKind kind, uint64_t length) {
  // Consecutive gaps of one kind (a run of lost packets) make one marker.
  if (is_gap(kind) && !markers_.empty()) {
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
  const uint32_t code = KVDA_WORD_CODE(word);
  if (code != 0) packet_all_zero_ = false;
  slot.staged.push_back(code);
  return true;
}

void FrameDecoder::begin_packet() {
  packet_all_zero_ = true;
  for (Slot &s : slots_)
    s.packet_start = s.staged.size();
}

void FrameDecoder::end_of_packet(uint64_t lost_packets) {
  // The library replaces each lost packet by one whose codes are all 0. Such a packet is taken
  // for a fill only while the library reports more lost packets than fills were found.
  if (packet_all_zero_ && lost_packets > zero_fills_) {
    for (Slot &s : slots_) {
      std::fill(s.staged.begin() + static_cast<std::ptrdiff_t>(s.packet_start), s.staged.end(),
                kMissingCode);
    }
    add_marker(frame_ - kPacketFrames, MarkerKind::lost, kPacketFrames);
    gaps_.lost_frames += kPacketFrames;
    ++zero_fills_;
  }
  begin_packet();
}

FrameDecoder::Result FrameDecoder::decode(const uint32_t *words, size_t count, uint64_t frames,
                                          uint64_t lost_packets) {
  if (done()) return Result::nothing;
  const State before = save();
  bool seen_data = started_;
  bool bad = false;
  uint64_t decoded = 0;
  size_t i = 0;
  while (!bad && !done()) {
    while (i < count && words[i] == KVDA_MARKER) {
      MarkerKind kind;
      if (i + 1 >= count || !marker_kind_of(words[i + 1], &kind)) {
        bad = true;
        break;
      }
      if (seen_data) add_marker(frame_, kind, 0);
      i += 2;
    }
    if (bad) break;
    // A frame in which no slot carries a word (every slot decimated, odd frame) ends a packet
    // without words of its own: it still counts while the chunk's frames say it came.
    if (i == count && (!seen_data || carries_words(frame_) || decoded >= frames)) break;
    seen_data = true;
    for (size_t s = 0; s < slots_.size() && !bad; ++s) {
      if (!in_frame(s, frame_)) continue;
      bad = i == count || !take_word(slots_[s], words[i]);
      ++i;
    }
    if (bad) break;
    ++frame_;
    ++decoded;
    if (packets_ && frame_ % kPacketFrames == 0) end_of_packet(lost_packets);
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

void FrameDecoder::skip(uint64_t frames, MarkerKind why) {
  if (!started_ || done()) return;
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
  begin_packet();
}

void FrameDecoder::continue_stream() {
  zero_fills_ = 0;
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
