// The reader's ring reader against a ring of its own behind the library's status functions:
// reading across the wrap, and telling data that the receiver overwrote before it was read.
#include "ring_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake_ring.h"

namespace kvda::reader {
namespace {

using namespace test;

// 64 data words per packet: one slot, not decimated.
StreamShape one_slot() {
  StreamShape s;
  s.data_words_per_unit = 64;
  return s;
}

TEST(RingReader, ReadsAcrossTheWrapInOrder) {
  fake.index = kLength - 100;
  fake.frames = 1000;
  RingReader reader(fake_ring(), one_slot());
  reader.begin();
  Chunk chunk;
  EXPECT_FALSE(reader.next(&chunk, true));
  publish_numbered(7, 192, 192);
  ASSERT_TRUE(reader.next(&chunk, true));
  EXPECT_FALSE(chunk.overwritten);
  EXPECT_EQ(chunk.frames, 192u);
  ASSERT_EQ(chunk.words.size(), 192u);
  for (uint32_t i = 0; i < 192; ++i)
    EXPECT_EQ(chunk.words[i], 7 + i);
  EXPECT_FALSE(reader.next(&chunk, true));
}

TEST(RingReader, ALappedRingIsReportedNotPassedOn) {
  fake.index = 0;
  fake.frames = 0;
  RingReader reader(fake_ring(), one_slot());
  reader.begin();
  // A ring and a bit more: the index seems to have moved by only 640 words.
  publish_numbered(0, kLength + 640, kLength + 640);
  Chunk chunk;
  ASSERT_TRUE(reader.next(&chunk, true));
  EXPECT_TRUE(chunk.overwritten);
  EXPECT_EQ(chunk.frames, kLength + 640u);
  publish_numbered(0, 640, 640);
  ASSERT_TRUE(reader.next(&chunk, true));
  EXPECT_FALSE(chunk.overwritten);
}

TEST(RingReader, OverwrittenChunks) {
  const StreamShape v3 = one_slot();
  StreamShape v2;
  v2.kind = StreamKind::frames;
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
}  // namespace kvda::reader
