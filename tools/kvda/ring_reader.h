// Reads the ring as the library's reader contract describes: from its own read index up to the
// published write index, polled. A reader that falls a whole ring behind loses data without any
// counter telling; this reader notices from the frame count, which says how many words the
// receiver must have written, and marks such a chunk as overwritten instead of passing it on.
#pragma once

#include <cstdint>
#include <vector>

#include "kvda.h"

namespace kvda::tool {

// The library entries the reader uses; tests put a ring of their own behind them.
struct RingAccess {
  const uint32_t *base = nullptr;
  uint32_t length = 0;  // entries, a power of two
  int (*write_index)() = nullptr;
  int (*frame_count)() = nullptr;
  void (*stats)(kvda_stats_t *) = nullptr;
  static RingAccess library(const uint32_t *base, uint32_t length);
};

// How many words the receiver writes for a number of frames, from the stream's layout.
struct StreamShape {
  bool version3 = true;
  // Data words per packet of 64 frames (version 3) or per frame (version 2).
  uint64_t data_words_per_unit = 0;
  uint64_t frames_per_unit() const { return version3 ? 64 : 1; }
  uint64_t data_words(uint64_t frames) const;  // exact
  uint64_t max_words(uint64_t frames) const;   // with every marker pair that could come along
};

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
  bool observe(uint32_t *index, uint32_t *frames, kvda_stats_t *stats) const;

  RingAccess ring_;
  StreamShape shape_;
  uint32_t read_ = 0;
  uint32_t frames_ = 0;
};

}  // namespace kvda::tool
