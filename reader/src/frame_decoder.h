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

  // packets: decimated slots in even frames, 64-frame packets, lost packets stood in for by
  // zero packets behind a marker; frames: every slot in every frame, lost frames told by gap
  // markers. frame_limit: the recording ends after this many frames (0: no limit).
  FrameDecoder(const std::vector<SlotLayout> &slots, StreamKind kind, uint64_t frame_limit,
               SampleSink *sink);

  // Decodes the words that the library published together as `frames` frames (a frame stream's
  // lost frames, which its gap markers tell, come on top). Before the first data word every
  // word is ignored: what precedes the stream (markers and frames of packets taken before the
  // new stream was announced) is not part of the recording. `frames_by_time`: how many frames
  // the host's time says the stream held when the words were read (negative: not known); it
  // gives a gap of unknown length in these words its estimated length.
  Result decode(const uint32_t *words, size_t count, uint64_t frames, double frames_by_time = -1);

  // Records `frames` frames that cannot be read as missing codes behind a gap marker; before
  // the stream has begun it does nothing.
  void skip(uint64_t frames, MarkerKind why);

  // A new stream goes on where this one ended (after a reconnect gap): nothing known of fills or
  // of the external sync level carries over from the old connection.
  void continue_stream();

  // Hands every complete row and every marker so far to the sink.
  void flush();

  bool started() const { return started_; }
  bool done() const { return limit_ != 0 && frame_ >= limit_; }
  uint64_t frames() const { return frame_; }
  const GapCounts &gaps() const { return gaps_; }
  uint64_t marker_count(MarkerKind kind) const { return marker_counts_[static_cast<int>(kind)]; }
  // Frame streams only: words whose channel did not follow the previous one of their slot where
  // the channels of the frame's slots did not agree on how many frames were lost; the channels
  // in between became missing codes. (Where they agree, those frames became a gap.)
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
  // What the loss markers read so far say about the frames to come.
  struct Fill {
    bool packet = false;      // the packet being decoded stands in for a lost one
    bool after = false;       // the last packet did; the next real one settles the level
    bool level_high = false;  // the external sync level before the run of fills
    bool unknown = false;     // a frame gap of unknown length comes before the next frame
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
    uint64_t realigned = 0;
    Fill fill;
  };

  State save() const;
  void restore(const State &s);
  void add_marker(uint64_t frame, MarkerKind kind, uint64_t length);
  void add_missing(uint64_t frames, MarkerKind why);
  bool take_marker(uint32_t payload, bool recording);
  void place_point_markers();
  bool settle_pending() const;
  uint64_t frames_to_realign(const uint32_t *words, size_t count) const;
  uint64_t estimated_gap(double frames, uint64_t least) const;
  bool in_frame(size_t index, uint64_t frame) const;
  bool carries_words(uint64_t frame) const;  // some slot has a word in this frame
  bool take_word(Slot &slot, uint32_t word);
  void end_of_packet();
  void begin_packet();

  std::vector<Slot> slots_;
  bool packets_;
  uint64_t limit_;
  SampleSink *sink_;
  uint64_t frame_ = 0;
  bool started_ = false;
  std::vector<Marker> markers_;
  std::vector<MarkerKind> points_;  // point markers read before the frame they stand at
  GapCounts gaps_;
  uint64_t marker_counts_[kMarkerKinds] = {};
  uint64_t realigned_ = 0;
  Fill fill_;
};

}  // namespace kvda::reader
