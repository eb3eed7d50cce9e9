// The reader's stream decoder on word sequences built here the way the library's receivers write
// them: rows and channel order, the start of the stream, marker positions, zero-filled lost
// packets, undecodable chunks, overrun gaps, the frame limit and the version-2 realignment.
#include "frame_decoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake_ring.h"

namespace kvda::reader {
namespace {

using namespace test;

std::vector<SlotLayout> layout() {
  return two_slots();
}

struct Collect : SampleSink {
  std::vector<std::vector<uint32_t>> codes{std::vector<uint32_t>(), std::vector<uint32_t>()};
  std::vector<Marker> markers;
  void rows(size_t index, const uint32_t *c, size_t rows) override {
    const size_t n = index == 0 ? 4 : 2;
    codes[index].insert(codes[index].end(), c, c + rows * n);
  }
  void marker(const Marker &m) override { markers.push_back(m); }
};

TEST(FrameDecoder, CleanPacketsBecomeRowsInChannelOrder) {
  Collect sink;
  FrameDecoder d(layout(), StreamKind::packets, 0, &sink);
  const std::vector<uint32_t> w = packets(0, 2);
  ASSERT_EQ(d.decode(w.data(), w.size(), 128, 0), FrameDecoder::Result::decoded);
  d.flush();
  EXPECT_EQ(d.frames(), 128u);
  ASSERT_EQ(sink.codes[0].size(), 32u * 4);  // 128 frames / 4 frames per row
  ASSERT_EQ(sink.codes[1].size(), 32u * 2);  // 128 frames / (2 channels * 2)
  for (size_t r = 0; r < 32; ++r) {
    for (unsigned c = 0; c < 4; ++c)
      EXPECT_EQ(sink.codes[0][r * 4 + c], code_of(1, c, r * 4 + c));
    for (unsigned c = 0; c < 2; ++c) {
      EXPECT_EQ(sink.codes[1][r * 2 + c], code_of(3, c, r * 4 + c * 2));
    }
  }
  EXPECT_EQ(d.gaps().total(), 0u);
}

TEST(FrameDecoder, PacketsOfOnlyDecimatedSlotsEndWithAFrameWithoutWords) {
  // Every slot decimated: the odd frames carry no word at all, the last frame of each packet
  // included. Packets one by one, as the library publishes them, and two at once.
  std::vector<SlotLayout> slots = {two_slots()[0]};
  slots[0].decimated = true;
  for (const int per_chunk : {1, 2}) {
    Collect sink;
    FrameDecoder d(slots, StreamKind::packets, 0, &sink);
    for (int p = 0; p < 4; p += per_chunk) {
      std::vector<uint32_t> w;
      for (uint64_t f = 64 * p; f < 64u * (p + per_chunk); f += 2)
        w.push_back(word(1, (f / 2) % 4, code_of(1, (f / 2) % 4, f)));
      ASSERT_EQ(d.decode(w.data(), w.size(), 64 * per_chunk, 0), FrameDecoder::Result::decoded)
          << "packet " << p << ", " << per_chunk << " per chunk";
    }
    d.flush();
    EXPECT_EQ(d.frames(), 256u);
    EXPECT_EQ(d.gaps().total(), 0u);
    ASSERT_EQ(sink.codes[0].size(), 128u);  // a code in every second frame
    EXPECT_EQ(sink.codes[0][127], code_of(1, 3, 254));
  }
}

TEST(FrameDecoder, WhatPrecedesTheFirstDataWordIsNotRecorded) {
  // Two packets taken before the new stream: frames without data, a stray external-sync marker.
  Collect sink;
  FrameDecoder d(layout(), StreamKind::packets, 0, &sink);
  std::vector<uint32_t> w = {KVDA_MARKER, KVDA_MARKER_EXT_HIGH};
  const std::vector<uint32_t> real = packet(0);
  w.insert(w.end(), real.begin(), real.end());
  EXPECT_EQ(d.decode(nullptr, 0, 64, 0), FrameDecoder::Result::nothing);
  EXPECT_FALSE(d.started());
  ASSERT_EQ(d.decode(w.data(), w.size(), 128, 0), FrameDecoder::Result::decoded);
  d.flush();
  EXPECT_TRUE(d.started());
  EXPECT_EQ(d.frames(), 64u);
  EXPECT_TRUE(sink.markers.empty());
  EXPECT_EQ(sink.codes[0][0], code_of(1, 0, 0));
}

TEST(FrameDecoder, AChunkThatDoesNotStartTheStreamCleanlyIsDropped) {
  Collect sink;
  FrameDecoder d(layout(), StreamKind::packets, 0, &sink);
  std::vector<uint32_t> w = packet(0);
  w.erase(w.begin());  // starts inside a frame
  EXPECT_EQ(d.decode(w.data(), w.size(), 64, 0), FrameDecoder::Result::rejected);
  EXPECT_FALSE(d.started());
  const std::vector<uint32_t> next = packet(0);
  EXPECT_EQ(d.decode(next.data(), next.size(), 64, 0), FrameDecoder::Result::decoded);
  EXPECT_EQ(d.frames(), 64u);
}

TEST(FrameDecoder, MarkersCarryTheFrameTheyStandBefore) {
  Collect sink;
  FrameDecoder d(layout(), StreamKind::packets, 0, &sink);
  std::vector<uint32_t> w = packet(0);
  std::vector<uint32_t> second = packet(64);
  // Frame 70 starts after 6 frames of the second packet: 6 words of slot 1, 3 of slot 3.
  second.insert(second.begin() + 9, {KVDA_MARKER, KVDA_MARKER_EXT_HIGH});
  // Frame 80: 16 + 8 words, plus the two just inserted.
  second.insert(second.begin() + 26, {KVDA_MARKER, KVDA_MARKER_EXT_LOW});
  second.insert(second.begin(), {KVDA_MARKER, KVDA_MARKER_SYNC});
  w.insert(w.end(), second.begin(), second.end());
  ASSERT_EQ(d.decode(w.data(), w.size(), 128, 0), FrameDecoder::Result::decoded);
  d.flush();
  ASSERT_EQ(sink.markers.size(), 3u);
  EXPECT_EQ(sink.markers[0].kind, MarkerKind::sync);
  EXPECT_EQ(sink.markers[0].frame, 64u);
  EXPECT_EQ(sink.markers[1].kind, MarkerKind::ext_high);
  EXPECT_EQ(sink.markers[1].frame, 70u);
  EXPECT_EQ(sink.markers[2].kind, MarkerKind::ext_low);
  EXPECT_EQ(sink.markers[2].frame, 80u);
  EXPECT_EQ(d.marker_count(MarkerKind::ext_high), 1u);
}

TEST(FrameDecoder, AllZeroPacketsAreFillsOnlyWhileTheLibraryReportsLostPackets) {
  struct Case {
    uint64_t lost_packets;
    bool missing;
  };
  for (const Case c : {Case{1, true}, Case{0, false}}) {
    Collect sink;
    FrameDecoder d(layout(), StreamKind::packets, 0, &sink);
    std::vector<uint32_t> w = packet(0);
    const std::vector<uint32_t> fill = packet(64, true), after = packet(128);
    w.insert(w.end(), fill.begin(), fill.end());
    w.insert(w.end(), after.begin(), after.end());
    ASSERT_EQ(d.decode(w.data(), w.size(), 192, c.lost_packets), FrameDecoder::Result::decoded);
    d.flush();
    ASSERT_EQ(sink.codes[0].size(), 48u * 4);
    // Rows 16 to 31 of slot 1 come from the fill packet.
    EXPECT_EQ(sink.codes[0][16 * 4], c.missing ? kMissingCode : 0u) << c.lost_packets;
    EXPECT_EQ(sink.codes[0][31 * 4 + 3], c.missing ? kMissingCode : 0u);
    EXPECT_EQ(sink.codes[0][32 * 4], code_of(1, 0, 128));
    EXPECT_EQ(sink.codes[1][16 * 2], c.missing ? kMissingCode : 0u);
    EXPECT_EQ(d.gaps().lost_frames, c.missing ? 64u : 0u);
    ASSERT_EQ(sink.markers.size(), c.missing ? 1u : 0u);
    if (c.missing) {
      EXPECT_EQ(sink.markers[0].kind, MarkerKind::lost);
      EXPECT_EQ(sink.markers[0].frame, 64u);
      EXPECT_EQ(sink.markers[0].frames, 64u);
    }
  }
}

TEST(FrameDecoder, WordsThatDoNotFitBecomeAGapAndDecodingGoesOn) {
  struct Case {
    const char *what;
    std::vector<uint32_t> words;
    uint64_t frames;
  };
  std::vector<uint32_t> wrong_channel = packet(64);
  wrong_channel[4] = word(1, 2, 5);  // the word of frame 67 names channel 2, not 3
  std::vector<uint32_t> wrong_slot = packet(64);
  wrong_slot[1] = word(2, 0, 5);
  std::vector<uint32_t> short_chunk = packet(64);
  short_chunk.pop_back();
  std::vector<uint32_t> bad_marker = packet(64);
  bad_marker.insert(bad_marker.begin(), {KVDA_MARKER, 7});
  const std::vector<Case> cases = {{"wrong channel", wrong_channel, 64},
                                   {"wrong slot", wrong_slot, 64},
                                   {"chunk cut short", short_chunk, 64},
                                   {"unknown marker", bad_marker, 64},
                                   {"fewer frames than published", packet(64), 128}};
  for (const Case &c : cases) {
    Collect sink;
    FrameDecoder d(layout(), StreamKind::packets, 0, &sink);
    const std::vector<uint32_t> first = packet(0);
    ASSERT_EQ(d.decode(first.data(), first.size(), 64, 0), FrameDecoder::Result::decoded);
    EXPECT_EQ(d.decode(c.words.data(), c.words.size(), c.frames, 0), FrameDecoder::Result::rejected)
        << c.what;
    const uint64_t resume = 64 + c.frames;
    const std::vector<uint32_t> next = packet(resume);
    EXPECT_EQ(d.decode(next.data(), next.size(), 64, 0), FrameDecoder::Result::decoded) << c.what;
    d.flush();
    EXPECT_EQ(d.frames(), resume + 64) << c.what;
    EXPECT_EQ(d.gaps().invalid_frames, c.frames) << c.what;
    EXPECT_EQ(sink.codes[0].size(), (resume + 64) / 4 * 4) << c.what;
    EXPECT_EQ(sink.codes[0][16 * 4 + 1], kMissingCode) << c.what;
    EXPECT_EQ(sink.codes[0][resume], code_of(1, 0, resume)) << c.what;
    ASSERT_EQ(sink.markers.size(), 1u) << c.what;
    EXPECT_EQ(sink.markers[0].kind, MarkerKind::invalid);
    EXPECT_EQ(sink.markers[0].frame, 64u);
    EXPECT_EQ(sink.markers[0].frames, c.frames);
  }
}

TEST(FrameDecoder, AnOverrunKeepsTheTimeBaseWithMissingRows) {
  Collect sink;
  FrameDecoder d(layout(), StreamKind::packets, 0, &sink);
  d.skip(64, MarkerKind::overrun);  // before the stream began: nothing
  EXPECT_EQ(d.frames(), 0u);
  const std::vector<uint32_t> first = packet(0);
  d.decode(first.data(), first.size(), 64, 0);
  d.skip(3 * 64, MarkerKind::overrun);
  const std::vector<uint32_t> next = packet(256);
  EXPECT_EQ(d.decode(next.data(), next.size(), 64, 0), FrameDecoder::Result::decoded);
  d.flush();
  EXPECT_EQ(d.frames(), 320u);
  EXPECT_EQ(d.gaps().overrun_frames, 192u);
  ASSERT_EQ(sink.codes[1].size(), 80u * 2);
  EXPECT_EQ(sink.codes[1][16 * 2], kMissingCode);
  EXPECT_EQ(sink.codes[1][63 * 2 + 1], kMissingCode);
  EXPECT_EQ(sink.codes[1][64 * 2], code_of(3, 0, 256));
  ASSERT_EQ(sink.markers.size(), 1u);
  EXPECT_EQ(sink.markers[0].kind, MarkerKind::overrun);
  EXPECT_EQ(sink.markers[0].frame, 64u);
  EXPECT_EQ(sink.markers[0].frames, 192u);
}

TEST(FrameDecoder, TheRecordingEndsExactlyAtTheFrameLimit) {
  Collect sink;
  FrameDecoder d(layout(), StreamKind::packets, 100, &sink);
  const std::vector<uint32_t> w = packets(0, 2);
  EXPECT_EQ(d.decode(w.data(), w.size(), 128, 0), FrameDecoder::Result::decoded);
  d.flush();
  EXPECT_TRUE(d.done());
  EXPECT_EQ(d.frames(), 100u);
  EXPECT_EQ(sink.codes[0].size(), 25u * 4);
  EXPECT_EQ(sink.codes[1].size(), 25u * 2);
  EXPECT_EQ(d.decode(w.data(), w.size(), 128, 0), FrameDecoder::Result::nothing);
  d.skip(64, MarkerKind::overrun);
  EXPECT_EQ(d.frames(), 100u);
}

TEST(FrameDecoder, VersionTwoChannelJumpsAreFilledWithMissingCodes) {
  // Version 2: every slot in every frame, the channel from the frame header.
  Collect sink;
  std::vector<SlotLayout> slots = layout();
  FrameDecoder d(slots, StreamKind::frames, 0, &sink);
  std::vector<uint32_t> w;
  for (unsigned f : {0u, 1u, 3u, 4u, 5u, 6u, 7u}) {  // frame 2 was lost
    w.push_back(word(1, f % 4, code_of(1, f % 4, f)));
    w.push_back(word(3, f % 2, code_of(3, f % 2, f)));
  }
  ASSERT_EQ(d.decode(w.data(), w.size(), 7, 0), FrameDecoder::Result::decoded);
  d.flush();
  EXPECT_EQ(d.realigned_words(), 2u);  // at frame 3 both slots skip a channel
  ASSERT_EQ(sink.codes[0].size(), 8u);
  EXPECT_EQ(sink.codes[0][2], kMissingCode);
  EXPECT_EQ(sink.codes[0][3], code_of(1, 3, 3));
  EXPECT_EQ(sink.codes[0][7], code_of(1, 3, 7));
}

}  // namespace
}  // namespace kvda::reader
