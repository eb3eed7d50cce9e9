// Turns the sample words that the library put into the ring into rows of converter codes per
// slot (one code per active channel) and markers, counting frames of the rack's frame clock.
// It knows the order in which the receiver writes a frame's words, checks every word against
// it, and never guesses: words that do not fit, data the ring lost before it was read and
// packets that the library filled with zeros all become missing codes with a gap marker, so the
// time base of the file stays right and nothing wrong is written silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvda/reader.h"

namespace kvda::reader {

// Receives what the decoder produced, in order; `index` is the position of the slot in the
// layout given to the decoder, `codes` holds `rows` rows of that slot's channel count.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void rows(size_t index, const uint32_t *codes, size_t rows) = 0;
  virtual void marker(const Marker &marker) = 0;
};

class FrameDecoder {
 public:
  enum class Result {
    nothing,   // no data word yet (the stream has not begun), or the recording is complete
    decoded,   // every frame of the chunk was decoded
    rejected,  // the words did not fit; once recording, their frames became a gap
  };

  // packets: decimated slots in even frames, 64-frame packets, zero-filled lost packets;
  // frames: every slot in every frame. frame_limit: the recording ends after this many frames
  // (0: no limit).
  FrameDecoder(const std::vector<SlotLayout> &slots, StreamKind kind, uint64_t frame_limit,
               SampleSink *sink);

  // Decodes the words that the library published together as `frames` frames. lost_packets is
  // the library's count of lost packets, which says how many all-zero packets are its fills.
  // Before the first data word every word is ignored: what precedes the stream (markers and
  // frames of packets taken before the new stream was announced) is not part of the recording.
  Result decode(const uint32_t *words, size_t count, uint64_t frames, uint64_t lost_packets);

  // Records `frames` frames that cannot be read as missing codes behind a gap marker; before
  // the stream has begun it does nothing.
  void skip(uint64_t frames, MarkerKind why);

  // A new stream goes on where this one ended (after a reconnect gap): its library counts its
  // lost packets from 0 again.
  void continue_stream();

  // Hands every complete row and every marker so far to the sink.
  void flush();

  bool started() const { return started_; }
  bool done() const { return limit_ != 0 && frame_ >= limit_; }
  uint64_t frames() const { return frame_; }
  const GapCounts &gaps() const { return gaps_; }
  uint64_t marker_count(MarkerKind kind) const { return marker_counts_[static_cast<int>(kind)]; }
  // Frame streams only: words whose channel did not follow the previous one of their slot; the
  // channels in between became missing codes.
  uint64_t realigned_words() const { return realigned_; }
  // Missing codes that open the slot's first row because the stream began in the middle of a
  // row (frame streams only): its row r starts at frame r * frames_per_row - lead.
  size_t lead(size_t index) const { return slots_[index].lead; }

 private:
  struct Slot {
    int slot = 0;
    size_t channels = 1;
    bool decimated = false;
    std::vector<uint32_t> staged;  // codes not yet handed to the sink; starts at a row
    size_t packet_start = 0;       // size of `staged` when the current packet began
    bool begun = false;            // the slot's first word has been taken
    size_t lead = 0;
  };
  struct State {
    uint64_t frame = 0;
    bool started = false;
    std::vector<size_t> staged_sizes;
    std::vector<size_t> packet_starts;
    std::vector<bool> begun;
    std::vector<size_t> leads;
    size_t marker_size = 0;
    uint64_t last_marker_frames = 0;  // a run of gaps may extend the last marker
    GapCounts gaps;
    uint64_t marker_counts[kMarkerKinds] = {};
    uint64_t zero_fills = 0;
    uint64_t realigned = 0;
    bool packet_all_zero = true;
  };

  State save() const;
  void restore(const State &s);
  void add_marker(uint64_t frame, MarkerKind kind, uint64_t length);
  bool in_frame(size_t index, uint64_t frame) const;
  bool carries_words(uint64_t frame) const;  // some slot has a word in this frame
  bool take_word(Slot &slot, uint32_t word);
  void end_of_packet(uint64_t lost_packets);
  void begin_packet();

  std::vector<Slot> slots_;
  bool packets_;
  uint64_t limit_;
  SampleSink *sink_;
  uint64_t frame_ = 0;
  bool started_ = false;
  std::vector<Marker> markers_;
  GapCounts gaps_;
  uint64_t marker_counts_[kMarkerKinds] = {};
  uint64_t zero_fills_ = 0;  // all-zero packets taken for the library's fills so far
  uint64_t realigned_ = 0;
  bool packet_all_zero_ = true;
};

}  // namespace kvda::reader
