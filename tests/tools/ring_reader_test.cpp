// The tool's ring reader against a ring of its own behind the library's status functions:
// reading across the wrap, and telling data that the receiver overwrote before it was read.
#include "ring_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvda::tool {
namespace {

constexpr uint32_t kLength = 1 << 20;
std::vector<uint32_t> ring(kLength);
uint32_t published_index = 0;
uint32_t published_frames = 0;

int fake_index() {
  return static_cast<int>(published_index);
}
int fake_frames() {
  return static_cast<int>(published_frames);
}
void fake_stats(kvda_stats_t *s) {
  *s = kvda_stats_t{};
}

// Writes `count` words numbered from `first` at the write index and publishes them.
void publish(uint32_t first, uint32_t count, uint32_t frames) {
  for (uint32_t i = 0; i < count; ++i)
    ring[(published_index + i) & (kLength - 1)] = first + i;
  published_index = (published_index + count) & (kLength - 1);
  published_frames += frames;
}

RingAccess fake_ring() {
  RingAccess a;
  a.base = ring.data();
  a.length = kLength;
  a.write_index = fake_index;
  a.frame_count = fake_frames;
  a.stats = fake_stats;
  return a;
}

// 64 data words per packet: one slot, not decimated.
StreamShape one_slot() {
  StreamShape s;
  s.data_words_per_unit = 64;
  return s;
}

TEST(RingReader, ReadsAcrossTheWrapInOrder) {
  published_index = kLength - 100;
  published_frames = 1000;
  RingReader reader(fake_ring(), one_slot());
  reader.begin();
  Chunk chunk;
  EXPECT_FALSE(reader.next(&chunk, true));
  publish(7, 192, 192);
  ASSERT_TRUE(reader.next(&chunk, true));
  EXPECT_FALSE(chunk.overwritten);
  EXPECT_EQ(chunk.frames, 192u);
  ASSERT_EQ(chunk.words.size(), 192u);
  for (uint32_t i = 0; i < 192; ++i)
    EXPECT_EQ(chunk.words[i], 7 + i);
  EXPECT_FALSE(reader.next(&chunk, true));
}

TEST(RingReader, ALappedRingIsReportedNotPassedOn) {
  published_index = 0;
  published_frames = 0;
  RingReader reader(fake_ring(), one_slot());
  reader.begin();
  // A ring and a bit more: the index seems to have moved by only 640 words.
  publish(0, kLength + 640, kLength + 640);
  Chunk chunk;
  ASSERT_TRUE(reader.next(&chunk, true));
  EXPECT_TRUE(chunk.overwritten);
  EXPECT_EQ(chunk.frames, kLength + 640u);
  publish(0, 640, 640);
  ASSERT_TRUE(reader.next(&chunk, true));
  EXPECT_FALSE(chunk.overwritten);
}

TEST(RingReader, OverwrittenChunks) {
  const StreamShape v3 = one_slot();
  StreamShape v2;
  v2.version3 = false;
  v2.data_words_per_unit = 3;
  struct Case {
    const char *what;
    StreamShape shape;
    uint64_t frames, words, while_copying;
    bool expect_data, overwritten;
  };
  const Case cases[] = {
      {"a packet's worth", v3, 64, 64, 0, true, false},
      {"ten packets with markers", v3, 640, 700, 64, true, false},
      {"fewer words than the frames need", v3, 640, 639, 0, true, true},
      {"before the stream: frames without data", v3, 640, 4, 0, false, false},
      {"a ring's worth of frames", v3, kLength, kLength - 64, 0, true, true},
      {"reached while copying", v3, 64, kLength - 200, 128, true, true},
      {"version 2 frames", v2, 100, 300, 10, true, false},
      {"version 2 short", v2, 100, 299, 10, true, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(
        chunk_overwritten(c.shape, kLength, c.frames, c.words, c.while_copying, c.expect_data),
        c.overwritten)
        << c.what;
  }
}

}  // namespace
}  // namespace kvda::tool
