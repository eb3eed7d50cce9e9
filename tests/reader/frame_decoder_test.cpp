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
  ASSERT_EQ(d.decode(w.data(), w.size(), 128), FrameDecoder::Result::decoded);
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
      ASSERT_EQ(d.decode(w.data(), w.size(), 64 * per_chunk), FrameDecoder::Result::decoded)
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
  EXPECT_EQ(d.decode(nullptr, 0, 64), FrameDecoder::Result::nothing);
  EXPECT_FALSE(d.started());
  ASSERT_EQ(d.decode(w.data(), w.size(), 128), FrameDecoder::Result::decoded);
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
  EXPECT_EQ(d.decode(w.data(), w.size(), 64), FrameDecoder::Result::rejected);
  EXPECT_FALSE(d.started());
  const std::vector<uint32_t> next = packet(0);
  EXPECT_EQ(d.decode(next.data(), next.size(), 64), FrameDecoder::Result::decoded);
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
  ASSERT_EQ(d.decode(w.data(), w.size(), 128), FrameDecoder::Result::decoded);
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

// The words with a marker pair inserted at word `at` (in a packet of two_slots(), frame f starts
// at word f + (f + 1) / 2: one word of slot 1 per frame, one of slot 3 in even frames).
std::vector<uint32_t> with_marker(std::vector<uint32_t> w, size_t at, uint32_t payload) {
  w.insert(w.begin() + static_cast<std::ptrdiff_t>(at), {KVDA_MARKER, payload});
  return w;
}

TEST(FrameDecoder, OnlyThePacketBehindALostPacketMarkerIsMissing) {
  // Two real packets whose every code is 0, then a fill, then a real packet: the zeros of the
  // signal are samples, the fill is not, whatever the library's count of lost packets says.
  Collect sink;
  FrameDecoder d(layout(), StreamKind::packets, 0, &sink);
  const std::vector<uint32_t> w =
      joined({packet(0, true), packet(64, true), fill(128), packet(192)});
  ASSERT_EQ(d.decode(w.data(), w.size(), 256), FrameDecoder::Result::decoded);
  d.flush();
  ASSERT_EQ(sink.codes[0].size(), 64u * 4);
  ASSERT_EQ(sink.codes[1].size(), 64u * 2);
  for (size_t r = 0; r < 64; ++r) {  // rows of 4 frames in both slots
    for (unsigned c = 0; c < 4; ++c) {
      const uint32_t want = r < 32 ? 0u : r < 48 ? kMissingCode : code_of(1, c, r * 4 + c);
      EXPECT_EQ(sink.codes[0][r * 4 + c], want) << "row " << r;
    }
    for (unsigned c = 0; c < 2; ++c) {
      const uint32_t want = r < 32 ? 0u : r < 48 ? kMissingCode : code_of(3, c, r * 4 + c * 2);
      EXPECT_EQ(sink.codes[1][r * 2 + c], want) << "row " << r;
    }
  }
  EXPECT_EQ(d.gaps().lost_frames, 64u);
  ASSERT_EQ(sink.markers.size(), 1u);
  EXPECT_EQ(sink.markers[0].kind, MarkerKind::lost);
  EXPECT_EQ(sink.markers[0].frame, 128u);
  EXPECT_EQ(sink.markers[0].frames, 64u);
}

TEST(FrameDecoder, TheExternalSyncMarkersOfAFillAreDroppedAndTheLevelSettledAfterIt) {
  // A real packet (the level goes high at frame 10 or stays low), a fill, a real packet whose
  // level is high or low. The library marks the fill's zero level: low at frame 64 if the
  // level was high, high again at frame 128 if it is high. All in one chunk, or packet by packet
  // as a reader sees them that looks at the ring while the receiver writes the fills: a chunk
  // that ends with a fill does not yet tell the level after it.
  struct Case {
    bool high_before, high_after;
    std::vector<Marker> want;
  };
  const std::vector<Case> cases = {
      {true, true, {{10, MarkerKind::ext_high, 0}}},
      {true, false, {{10, MarkerKind::ext_high, 0}, {128, MarkerKind::ext_low, 0}}},
      {false, true, {{128, MarkerKind::ext_high, 0}}},
      {false, false, {}},
  };
  for (const Case &c : cases) {
    for (const int chunking : {0, 1, 2, 3}) {
      const int fills = 1 + chunking % 2;
      const bool per_packet = chunking >= 2;
      Collect sink;
      FrameDecoder d(layout(), StreamKind::packets, 0, &sink);
      std::vector<uint32_t> first = packet(0);
      if (c.high_before) first = with_marker(first, 15, KVDA_MARKER_EXT_HIGH);  // frame 10
      std::vector<uint32_t> lost = fill(64);
      if (c.high_before) lost = with_marker(lost, 2, KVDA_MARKER_EXT_LOW);
      const uint64_t resume = 64 + 64 * fills;
      std::vector<uint32_t> after = packet(resume);
      if (c.high_after) after = with_marker(after, 0, KVDA_MARKER_EXT_HIGH);
      std::vector<std::vector<uint32_t>> parts = {first, lost};
      if (fills == 2) parts.push_back(fill(128));
      parts.push_back(after);
      if (!per_packet) parts = {joined(parts)};
      for (const std::vector<uint32_t> &w : parts) {
        ASSERT_EQ(d.decode(w.data(), w.size(), parts.size() == 1 ? resume + 64 : 64),
                  FrameDecoder::Result::decoded);
      }
      d.flush();
      std::vector<Marker> points;
      for (const Marker &m : sink.markers) {
        if (m.kind != MarkerKind::lost) points.push_back(m);
      }
      ASSERT_EQ(points.size(), c.want.size()) << c.high_before << c.high_after << chunking;
      for (size_t k = 0; k < points.size(); ++k) {
        EXPECT_EQ(points[k].kind, c.want[k].kind) << c.high_before << c.high_after << chunking;
        const uint64_t frame = c.want[k].frame == 128 ? resume : c.want[k].frame;
        EXPECT_EQ(points[k].frame, frame) << c.high_before << c.high_after << chunking;
      }
      EXPECT_EQ(d.gaps().lost_frames, 64u * fills);
    }
  }
}

TEST(FrameDecoder, ASyncMarkerServedAtAFillIsKept) {
  Collect sink;
  FrameDecoder d(layout(), StreamKind::packets, 0, &sink);
  const std::vector<uint32_t> w =
      joined({packet(0), with_marker(fill(64), 2, KVDA_MARKER_SYNC), packet(128)});
  ASSERT_EQ(d.decode(w.data(), w.size(), 192), FrameDecoder::Result::decoded);
  d.flush();
  ASSERT_EQ(sink.markers.size(), 2u);
  EXPECT_EQ(sink.markers[0].kind, MarkerKind::sync);
  EXPECT_EQ(sink.markers[0].frame, 64u);
  EXPECT_EQ(sink.markers[1].kind, MarkerKind::lost);
  EXPECT_EQ(sink.markers[1].frame, 64u);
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
  // A lost-packet marker stands only at a packet's start; frame gaps belong to frame streams.
  const std::vector<uint32_t> fill_inside = with_marker(packet(64), 3, KVDA_MARKER_LOST_PACKET);
  const std::vector<uint32_t> frame_gap = with_marker(packet(64), 0, KVDA_MARKER_GAP(3));
  const std::vector<Case> cases = {{"wrong channel", wrong_channel, 64},
                                   {"wrong slot", wrong_slot, 64},
                                   {"chunk cut short", short_chunk, 64},
                                   {"unknown marker", bad_marker, 64},
                                   {"lost packet inside a packet", fill_inside, 64},
                                   {"frame gap in a packet stream", frame_gap, 64},
                                   {"fewer frames than published", packet(64), 128}};
  for (const Case &c : cases) {
    Collect sink;
    FrameDecoder d(layout(), StreamKind::packets, 0, &sink);
    const std::vector<uint32_t> first = packet(0);
    ASSERT_EQ(d.decode(first.data(), first.size(), 64), FrameDecoder::Result::decoded);
    EXPECT_EQ(d.decode(c.words.data(), c.words.size(), c.frames), FrameDecoder::Result::rejected)
        << c.what;
    const uint64_t resume = 64 + c.frames;
    const std::vector<uint32_t> next = packet(resume);
    EXPECT_EQ(d.decode(next.data(), next.size(), 64), FrameDecoder::Result::decoded) << c.what;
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
  d.decode(first.data(), first.size(), 64);
  d.skip(3 * 64, MarkerKind::overrun);
  const std::vector<uint32_t> next = packet(256);
  EXPECT_EQ(d.decode(next.data(), next.size(), 64), FrameDecoder::Result::decoded);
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
  EXPECT_EQ(d.decode(w.data(), w.size(), 128), FrameDecoder::Result::decoded);
  d.flush();
  EXPECT_TRUE(d.done());
  EXPECT_EQ(d.frames(), 100u);
  EXPECT_EQ(sink.codes[0].size(), 25u * 4);
  EXPECT_EQ(sink.codes[1].size(), 25u * 2);
  EXPECT_EQ(d.decode(w.data(), w.size(), 128), FrameDecoder::Result::nothing);
  d.skip(64, MarkerKind::overrun);
  EXPECT_EQ(d.frames(), 100u);
}

TEST(FrameDecoder, VersionTwoChannelJumpsWithoutAGapMarkerAreAGapOfUnknownLength) {
  // Version 2: every slot in every frame, the channel from the frame header. Frame 2 was lost
  // and no marker says so: the channels prove one frame missing, more may be.
  Collect sink;
  std::vector<SlotLayout> slots = layout();
  FrameDecoder d(slots, StreamKind::frames, 0, &sink);
  std::vector<uint32_t> w;
  for (unsigned f : {0u, 1u, 3u, 4u, 5u, 6u, 7u}) {
    w.push_back(word(1, f % 4, code_of(1, f % 4, f)));
    w.push_back(word(3, f % 2, code_of(3, f % 2, f)));
  }
  ASSERT_EQ(d.decode(w.data(), w.size(), 7), FrameDecoder::Result::decoded);
  d.flush();
  EXPECT_EQ(d.frames(), 8u);
  EXPECT_EQ(d.realigned_words(), 0u);
  EXPECT_EQ(d.gaps().unknown_gaps, 1u);
  EXPECT_EQ(d.gaps().lost_frames, 1u);
  ASSERT_EQ(sink.codes[0].size(), 8u);
  EXPECT_EQ(sink.codes[0][2], kMissingCode);
  EXPECT_EQ(sink.codes[0][3], code_of(1, 3, 3));
  EXPECT_EQ(sink.codes[0][7], code_of(1, 3, 7));
  EXPECT_EQ(sink.codes[1][2], kMissingCode);
  EXPECT_EQ(sink.codes[1][3], code_of(3, 1, 3));
  ASSERT_EQ(sink.markers.size(), 2u);
  EXPECT_EQ(sink.markers[0].kind, MarkerKind::lost_unknown);
  EXPECT_EQ(sink.markers[0].frame, 2u);
  EXPECT_EQ(sink.markers[1].kind, MarkerKind::lost);
  EXPECT_EQ(sink.markers[1].frames, 1u);
}

TEST(FrameDecoder, VersionTwoChannelsThatDisagreeAreRealignedSlotBySlot) {
  // Slot 1 jumps from channel 1 to 3, slot 3 goes on with channel 0 as if nothing were lost:
  // no count of lost frames fits both, so slot 1 alone gets missing codes.
  Collect sink;
  FrameDecoder d(layout(), StreamKind::frames, 0, &sink);
  const std::vector<uint32_t> w = {word(1, 0, 1), word(3, 0, 2), word(1, 1, 3), word(3, 1, 4),
                                   word(1, 3, 5), word(3, 0, 6), word(1, 0, 7), word(3, 1, 8)};
  ASSERT_EQ(d.decode(w.data(), w.size(), 4), FrameDecoder::Result::decoded);
  d.flush();
  EXPECT_EQ(d.realigned_words(), 1u);
  EXPECT_EQ(d.gaps().unknown_gaps, 0u);
  ASSERT_EQ(sink.codes[0].size(), 4u);
  EXPECT_EQ(sink.codes[0][2], kMissingCode);
  EXPECT_EQ(sink.codes[0][3], 5u);
}

// The words of frame f of a frame stream of two_slots(): every slot, the channel from the frame.
std::vector<uint32_t> frame_words(uint64_t f) {
  return {word(1, f % 4, code_of(1, f % 4, f)), word(3, f % 2, code_of(3, f % 2, f))};
}

std::vector<uint32_t> frame_words(uint64_t from, uint64_t to) {
  std::vector<uint32_t> w;
  for (uint64_t f = from; f < to; ++f)
    w = joined({w, frame_words(f)});
  return w;
}

std::vector<SlotLayout> frame_layout() {
  std::vector<SlotLayout> slots = layout();
  slots[1].decimated = false;
  return slots;
}

TEST(FrameDecoder, VersionTwoGapMarkersBecomeMissingFramesBeforeTheirFrame) {
  struct Case {
    const char *what;
    std::vector<uint32_t> markers;  // before the first frame after the gap
    uint64_t missing;
    bool sync;
  };
  const std::vector<Case> cases = {
      {"one gap marker", {KVDA_MARKER, KVDA_MARKER_GAP(3)}, 3, false},
      {"a sync marker before it",
       {KVDA_MARKER, KVDA_MARKER_SYNC, KVDA_MARKER, KVDA_MARKER_GAP(3)},
       3,
       true},
      {"several that add up",
       {KVDA_MARKER, KVDA_MARKER_GAP(65534), KVDA_MARKER, KVDA_MARKER_GAP(2)},
       65536,
       false},
  };
  for (const Case &c : cases) {
    Collect sink;
    FrameDecoder d(frame_layout(), StreamKind::frames, 0, &sink);
    // Frames after the gap up to the end of a row of slot 1's four channels.
    const uint64_t resume = 4 + c.missing, end = (resume + 8 + 3) / 4 * 4;
    const std::vector<uint32_t> w =
        joined({frame_words(0, 4), c.markers, frame_words(resume, end)});
    ASSERT_EQ(d.decode(w.data(), w.size(), 4 + end - resume), FrameDecoder::Result::decoded)
        << c.what;
    d.flush();
    // Rows and frames agree: every frame, missing or not, has its place in every slot's rows.
    EXPECT_EQ(d.frames(), end) << c.what;
    ASSERT_EQ(sink.codes[0].size(), end) << c.what;
    ASSERT_EQ(sink.codes[1].size(), end) << c.what;
    EXPECT_EQ(d.realigned_words(), 0u) << c.what;
    for (uint64_t f : {uint64_t{3}, uint64_t{4}, resume - 1, resume, end - 1}) {
      const bool lost = f >= 4 && f < resume;
      EXPECT_EQ(sink.codes[0][f], lost ? kMissingCode : code_of(1, f % 4, f)) << c.what << f;
      EXPECT_EQ(sink.codes[1][f], lost ? kMissingCode : code_of(3, f % 2, f)) << c.what << f;
    }
    EXPECT_EQ(d.gaps().lost_frames, c.missing) << c.what;
    ASSERT_EQ(sink.markers.size(), c.sync ? 2u : 1u) << c.what;
    EXPECT_EQ(sink.markers[0].kind, MarkerKind::lost) << c.what;
    EXPECT_EQ(sink.markers[0].frame, 4u) << c.what;
    EXPECT_EQ(sink.markers[0].frames, c.missing) << c.what;
    if (c.sync) {
      EXPECT_EQ(sink.markers[1].kind, MarkerKind::sync);
      EXPECT_EQ(sink.markers[1].frame, resume);
    }
  }
}

TEST(FrameDecoder, AVersionTwoGapOfUnknownLengthKeepsTheRowsWhole) {
  // Six frames, then frames lost beyond counting; the stream resumes at a frame of channel 1
  // (of slot 1's four; channel 1 of slot 3's two): at least three frames are missing.
  Collect sink;
  FrameDecoder d(frame_layout(), StreamKind::frames, 0, &sink);
  const std::vector<uint32_t> w =
      joined({frame_words(0, 6), {KVDA_MARKER, KVDA_MARKER_GAP_UNKNOWN}, frame_words(13, 19)});
  ASSERT_EQ(d.decode(w.data(), w.size(), 12), FrameDecoder::Result::decoded);
  d.flush();
  EXPECT_EQ(d.frames(), 15u);
  EXPECT_EQ(d.realigned_words(), 0u);
  EXPECT_EQ(d.gaps().unknown_gaps, 1u);
  EXPECT_EQ(d.gaps().lost_frames, 3u);
  EXPECT_TRUE(d.gaps().any());
  ASSERT_EQ(sink.markers.size(), 2u);
  EXPECT_EQ(sink.markers[0].kind, MarkerKind::lost_unknown);
  EXPECT_EQ(sink.markers[0].frame, 6u);
  EXPECT_EQ(sink.markers[0].frames, 0u);
  EXPECT_EQ(sink.markers[1].kind, MarkerKind::lost);
  EXPECT_EQ(sink.markers[1].frame, 6u);
  EXPECT_EQ(sink.markers[1].frames, 3u);
  ASSERT_EQ(sink.codes[0].size(), 12u);  // rows 0 to 2; frames 12 to 14 wait for their row's end
  EXPECT_EQ(sink.codes[0][5], code_of(1, 1, 5));
  EXPECT_EQ(sink.codes[0][6], kMissingCode);
  EXPECT_EQ(sink.codes[0][8], kMissingCode);
  EXPECT_EQ(sink.codes[0][9], code_of(1, 1, 13));
  EXPECT_EQ(sink.codes[1][9], code_of(3, 1, 13));
  EXPECT_EQ(d.marker_count(MarkerKind::lost_unknown), 1u);
}

// A packet stream taken up again after a jump it could not fill: the gap of unknown length
// stands before a packet, and host time (when there is any) gives it whole packets; one that
// does not stand at a packet's start is no packet stream's.
TEST(FrameDecoder, APacketStreamsGapOfUnknownLengthTakesWholePacketsFromHostTime) {
  struct Case {
    const char *what;
    double frames_by_time;
    uint64_t missing;
  } cases[] = {
      {"no time", -1, 0},
      {"ten packets and a bit by the time", 64 + 640 + 20 + 64, 640},
      {"sooner than the frames after it", 64, 0},
  };
  for (const Case &c : cases) {
    Collect sink;
    FrameDecoder d(layout(), StreamKind::packets, 0, &sink);
    const std::vector<uint32_t> w =
        joined({packets(0, 1), {KVDA_MARKER, KVDA_MARKER_GAP_UNKNOWN}, packets(5 * 64, 1)});
    ASSERT_EQ(d.decode(w.data(), w.size(), 128, c.frames_by_time), FrameDecoder::Result::decoded)
        << c.what;
    d.flush();
    EXPECT_EQ(d.frames(), 128u + c.missing) << c.what;
    EXPECT_EQ(d.gaps().unknown_gaps, 1u) << c.what;
    EXPECT_EQ(d.gaps().lost_frames, c.missing) << c.what;
    ASSERT_EQ(sink.markers.size(), c.missing != 0 ? 2u : 1u) << c.what;
    EXPECT_EQ(sink.markers[0].kind, MarkerKind::lost_unknown) << c.what;
    EXPECT_EQ(sink.markers[0].frame, 64u) << c.what;
    ASSERT_EQ(sink.codes[0].size(), 128u + c.missing) << c.what;
    EXPECT_EQ(sink.codes[0][16 * 4], c.missing != 0 ? kMissingCode : code_of(1, 0, 5 * 64))
        << c.what;
    EXPECT_EQ(sink.codes[0].back(), code_of(1, 3, 6 * 64 - 1)) << c.what;
  }
  Collect sink;
  FrameDecoder d(layout(), StreamKind::packets, 0, &sink);
  std::vector<uint32_t> w = packets(0, 1);
  w.insert(w.begin() + 9, {KVDA_MARKER, KVDA_MARKER_GAP_UNKNOWN});  // before frame 6
  EXPECT_EQ(d.decode(w.data(), w.size(), 64), FrameDecoder::Result::rejected);
}

}  // namespace
}  // namespace kvda::reader
