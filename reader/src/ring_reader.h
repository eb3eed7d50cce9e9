// Polls the ring as the library's reader contract describes: from its own read index up to the
// published write index. A reader that falls a whole ring behind loses data without any counter
// telling; this one notices from the frame count, which says how many words the receiver must
// have written, and marks such a chunk as overwritten instead of passing it on.
#pragma once

#include <cstdint>
#include <vector>

#include "kvda/reader.h"

namespace kvda::reader {

// How many words the receiver writes for a number of frames, from the stream's layout.
struct StreamShape {
  StreamKind kind = StreamKind::packets;
  // Data words per packet of 64 frames (packets) or per frame (frames).
  uint64_t data_words_per_unit = 0;
  uint64_t frames_per_unit() const { return kind == StreamKind::packets ? 64 : 1; }
  uint64_t data_words(uint64_t frames) const;  // exact
  uint64_t max_words(uint64_t frames) const;   // with every marker pair that could come along
};

StreamShape stream_shape(const Layout &layout);

// Whether a chunk of `words` words published as `frames` frames can have been overwritten:
// the receiver wrote a ring's worth since the last look, the words are fewer than the frames
// need (the index wrapped past the reader), or the receiver reached them while they were
// copied (it published `frames_while_copying` frames meanwhile). expect_data is false before
// the stream has begun, when frames come without data words.
bool chunk_overwritten(const StreamShape &shape, uint64_t ring_length, uint64_t frames,
                       uint64_t words, uint64_t frames_while_copying, bool expect_data);

struct Chunk {
  std::vector<uint32_t> words;
  uint64_t frames = 0;
  kvda_stats_t stats{};
  bool overwritten = false;
  int64_t monotonic_ns = 0;  // the host's clocks just after the look that found the chunk
  int64_t realtime_ns = 0;
};

class RingReader {
 public:
  RingReader(RingAccess ring, StreamShape shape);
  // Starts reading at the current write index; what the ring holds before is not read.
  void begin();
  // The words published since the last call, with their frames and the statistics published
  // with them. False when nothing new has been published.
  bool next(Chunk *chunk, bool expect_data);

 private:
  bool observe(uint32_t *index, uint32_t *frames, kvda_stats_t *stats, Chunk *when) const;

  RingAccess ring_;
  StreamShape shape_;
  uint32_t read_ = 0;
  uint32_t frames_ = 0;
};

}  // namespace kvda::reader
