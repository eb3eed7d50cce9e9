// The Reader's blocks over a ring of the test's own: whole frames with exactly the rows that
// start in them, gaps split at block edges, calibrated values with NaN for what is missing,
// the short last block at a frame limit or after the stop, and the backlog.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "fake_ring.h"
#include "kvda/reader.h"

namespace kvda::reader {
namespace {

using namespace test;

Layout packet_layout() {
  Layout l;
  l.kind = StreamKind::packets;
  l.ring_samples = kLength;
  l.slots = two_slots();
  for (SlotLayout &s : l.slots) {
    for (int c = 0; c < s.channels; ++c) {
      ChannelSetting ch;
      ch.scale = 0.5f;
      ch.offset = static_cast<float>(-c);
      s.channel.push_back(ch);
    }
  }
  return l;
}

ReaderOptions blocks_of(uint64_t frames, uint64_t limit = 0) {
  ReaderOptions o;
  o.block_frames = frames;
  o.frame_limit = limit;
  return o;
}

std::vector<Block> all_blocks(Reader &r) {
  std::vector<Block> out;
  Block b;
  for (int i = 0; i < 100 && r.next(&b); ++i)
    out.push_back(b);
  return out;
}

TEST(Reader, BlocksHoldTheirFramesAndTheRowsThatStartInThem) {
  Reader r(packet_layout(), fake_ring(), blocks_of(128));
  r.begin();
  publish(packets(0, 3), 192);
  const std::vector<Block> blocks = all_blocks(r);
  ASSERT_EQ(blocks.size(), 1u);  // the third packet waits for the second block's rest
  const Block &b = blocks[0];
  EXPECT_EQ(b.sequence, 0u);
  EXPECT_EQ(b.first_frame, 0u);
  EXPECT_EQ(b.frames, 128u);
  ASSERT_EQ(b.slots.size(), 2u);
  EXPECT_EQ(b.slots[0].rows, 32u);  // 4 frames per row
  EXPECT_EQ(b.slots[1].rows, 32u);  // 2 channels, decimated: 4 frames per row as well
  EXPECT_EQ(b.slots[0].codes[5 * 4 + 2], code_of(1, 2, 22));
  EXPECT_EQ(b.slots[1].codes[5 * 2 + 1], code_of(3, 1, 22));
  EXPECT_FLOAT_EQ(b.slots[0].values[5 * 4 + 2], 0.5f * code_of(1, 2, 22) - 2.0f);

  publish(packet(192), 64);
  Block second;
  ASSERT_TRUE(r.next(&second));
  EXPECT_EQ(second.sequence, 1u);
  EXPECT_EQ(second.first_frame, 128u);
  EXPECT_EQ(second.slots[0].first_row, 32u);
  EXPECT_EQ(second.slots[0].codes[0], code_of(1, 0, 128));
  EXPECT_FALSE(r.next(&second));
}

TEST(Reader, AGapThatRunsPastABlockIsSplitAtItsEdge) {
  Reader r(packet_layout(), fake_ring(), blocks_of(64));
  r.begin();
  std::vector<uint32_t> w = packet(0);
  for (int k = 0; k < 2; ++k) {
    const std::vector<uint32_t> lost = fill(64 + 64 * k);
    w.insert(w.end(), lost.begin(), lost.end());
  }
  const std::vector<uint32_t> after = packet(192);
  w.insert(w.end(), after.begin(), after.end());
  fake.stats.lost_packets = 2;
  publish(w, 256);
  const std::vector<Block> blocks = all_blocks(r);
  ASSERT_EQ(blocks.size(), 4u);
  for (int k : {1, 2}) {
    const Block &b = blocks[k];
    EXPECT_TRUE(b.data_lost());
    EXPECT_EQ(b.gaps.lost_frames, 64u);
    ASSERT_EQ(b.markers.size(), 1u);
    EXPECT_EQ(b.markers[0].kind, MarkerKind::lost);
    EXPECT_EQ(b.markers[0].frame, 64u * k);
    EXPECT_EQ(b.markers[0].frames, 64u);
    EXPECT_EQ(b.slots[0].codes[0], kMissingCode);
    EXPECT_TRUE(std::isnan(b.slots[0].values[0]));
    EXPECT_EQ(b.stats.lost_packets, 2u);
  }
  EXPECT_FALSE(blocks[0].data_lost());
  EXPECT_FALSE(blocks[3].data_lost());
  EXPECT_EQ(blocks[3].slots[1].codes[0], code_of(3, 0, 192));
}

TEST(Reader, TheLastBlockEndsAtTheFrameLimitWithTheRowsThatAreComplete) {
  Layout l = packet_layout();
  l.slots[0].channels = 16;  // rows of 16 frames: the limit at 100 cuts one short
  l.slots[0].channel.resize(16);
  Reader r(l, fake_ring(), blocks_of(64, 100));
  r.begin();
  std::vector<uint32_t> w;
  for (uint64_t f = 0; f < 128; ++f) {
    w.push_back(word(1, f % 16, code_of(1, f % 16, f)));
    if (f % 2 == 0) w.push_back(word(3, (f / 2) % 2, code_of(3, (f / 2) % 2, f)));
  }
  publish(w, 128);
  const std::vector<Block> blocks = all_blocks(r);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(r.done());
  EXPECT_EQ(blocks[1].first_frame, 64u);
  EXPECT_EQ(blocks[1].frames, 36u);
  EXPECT_EQ(blocks[1].slots[0].rows, 2u);  // rows at 64 and 80; the one at 96 never completes
  EXPECT_EQ(blocks[1].slots[1].rows, 9u);  // rows at 64, 68 ... 96
  Block none;
  EXPECT_FALSE(r.drain(&none));
}

TEST(Reader, DrainHandsOutWhatCameBeforeTheStopAsAShortBlock) {
  Reader r(packet_layout(), fake_ring(), blocks_of(4096));
  r.begin();
  publish(packets(0, 2), 128);
  Block b;
  EXPECT_FALSE(r.next(&b));
  publish(packet(128), 64);
  ASSERT_TRUE(r.drain(&b));
  EXPECT_EQ(b.frames, 192u);
  EXPECT_EQ(b.slots[0].rows, 48u);
  EXPECT_FALSE(r.drain(&b));
}

TEST(Reader, FrameStreamsThatBeginInsideARowKeepTheirRowsWhole) {
  // One word per slot and frame, the channel from the frame header; the stream begins at
  // channel 2 of slot 1's four.
  Layout l = packet_layout();
  l.kind = StreamKind::frames;
  l.slots[1].decimated = false;
  Reader r(l, fake_ring(), blocks_of(64));
  r.begin();
  std::vector<uint32_t> w;
  for (uint64_t f = 2; f < 2 + 66; ++f) {
    w.push_back(word(1, f % 4, code_of(1, f % 4, f)));
    w.push_back(word(3, f % 2, code_of(3, f % 2, f)));
  }
  publish(w, 66);
  const std::vector<Block> blocks = all_blocks(r);
  ASSERT_EQ(blocks.size(), 1u);
  const SlotRows &rows = blocks[0].slots[0];
  // Row 0 began two frames before the stream; rows 0 to 16 start before frame 64.
  ASSERT_EQ(rows.rows, 17u);
  EXPECT_EQ(rows.codes[0], kMissingCode);
  EXPECT_EQ(rows.codes[2], code_of(1, 2, 2));
  EXPECT_EQ(rows.codes[16 * 4 + 3], code_of(1, 3, 67));
  EXPECT_EQ(blocks[0].slots[1].rows, 32u);
}

TEST(Reader, TheBacklogSaysHowMuchWasWaitingInTheRing) {
  Reader r(packet_layout(), fake_ring(), blocks_of(64));
  r.begin();
  const std::vector<uint32_t> w = packets(0, 4);
  publish(w, 256);
  Block b;
  ASSERT_TRUE(r.next(&b));
  EXPECT_EQ(b.backlog.frames, 256u);
  EXPECT_DOUBLE_EQ(b.backlog.ring_share, static_cast<double>(w.size()) / kLength);
  EXPECT_EQ(r.frames_published(), 256u);
}

TEST(Reader, LooksAtTheRingFeedTheTimeBase) {
  Layout l = packet_layout();
  l.frame_rate = 1e5;  // light enough that the looks come often under the sanitizers too
  Reader r(l, fake_ring(), blocks_of(64));
  r.begin();
  Block b;
  // Packets published in real time, one look per packet, for a few tenths of a second.
  const auto start = std::chrono::steady_clock::now();
  uint64_t frames = 0;
  for (int i = 0; i < 400 && r.time_points().size() < 3; ++i) {
    const auto now = std::chrono::steady_clock::now();
    const uint64_t due =
        static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() * l.frame_rate) /
        64 * 64;
    for (; frames < due && frames < (1u << 20); frames += 64)
      publish(packet(frames), 64);
    while (r.next(&b)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(r.time_points().size(), 3u);
  for (size_t i = 1; i < r.time_points().size(); ++i) {
    EXPECT_GT(r.time_points()[i].frame, r.time_points()[i - 1].frame);
    EXPECT_GT(r.time_points()[i].monotonic_ns, r.time_points()[i - 1].monotonic_ns);
  }
  // The fit's accuracy is the time base's own test; here only that the looks reach it.
  EXPECT_TRUE(r.time_fit().valid);
  EXPECT_GT(r.time_fit().rate, 0.5 * l.frame_rate);
  EXPECT_LT(r.time_fit().rate, 2 * l.frame_rate);
}

TEST(Reader, BlockLengthsMustBeWholePackets) {
  for (uint64_t frames : {0, 1, 100}) {
    EXPECT_THROW(Reader(packet_layout(), fake_ring(), blocks_of(frames)), Error) << frames;
  }
}

Layout frame_layout() {
  Layout l = packet_layout();
  l.kind = StreamKind::frames;
  l.slots[1].decimated = false;
  return l;
}

std::vector<uint32_t> frames_of(uint64_t from, uint64_t to) {
  std::vector<uint32_t> w;
  for (uint64_t f = from; f < to; ++f) {
    w.push_back(word(1, f % 4, code_of(1, f % 4, f)));
    w.push_back(word(3, f % 2, code_of(3, f % 2, f)));
  }
  return w;
}

TEST(Reader, ALossMarkerAtTheRingsLastIndexHasItsPayloadAtTheFirst) {
  struct Case {
    const char *what;
    Layout layout;
    std::vector<uint32_t> before, after;  // the marker pair stands between them
    uint32_t payload;
    uint32_t frames;  // published
    uint64_t gap_frame, gap_frames, total;
  };
  const std::vector<uint32_t> zeros = packet(64, true);
  const std::vector<Case> cases = {
      {"lost packet", packet_layout(), packet(0), joined({zeros, packet(128)}),
       KVDA_MARKER_LOST_PACKET, 192, 64, 64, 192},
      {"frame gap", frame_layout(), frames_of(0, 8), frames_of(13, 21), KVDA_MARKER_GAP(5), 16, 8,
       5, 21},
  };
  for (const Case &c : cases) {
    fake = FakeRing{};
    fake.index = kLength - 1 - static_cast<uint32_t>(c.before.size());
    Reader r(c.layout, fake_ring(), blocks_of(64));
    r.begin();
    publish(joined({c.before, {KVDA_MARKER, c.payload}, c.after}), c.frames);
    ASSERT_EQ(fake.words[kLength - 1], KVDA_MARKER) << c.what;
    ASSERT_EQ(fake.words[0], c.payload) << c.what;
    Block b;
    std::vector<Marker> markers;
    uint64_t frames = 0;
    for (int i = 0; i < 10 && (r.next(&b) || r.drain(&b)); ++i) {
      markers.insert(markers.end(), b.markers.begin(), b.markers.end());
      frames += b.frames;
    }
    EXPECT_EQ(frames, c.total) << c.what;
    EXPECT_EQ(r.gaps().lost_frames, c.gap_frames) << c.what;
    EXPECT_EQ(r.gaps().invalid_frames, 0u) << c.what;
    ASSERT_EQ(markers.size(), 1u) << c.what;
    EXPECT_EQ(markers[0].kind, MarkerKind::lost) << c.what;
    EXPECT_EQ(markers[0].frame, c.gap_frame) << c.what;
    EXPECT_EQ(markers[0].frames, c.gap_frames) << c.what;
  }
}

TEST(Reader, AGapOfUnknownLengthIsAsLongAsHostTimeSaysAndRestartsTheTimeBase) {
  Layout l = frame_layout();
  l.frame_rate = 1e5;
  Reader r(l, fake_ring(), blocks_of(64));
  r.begin();
  Block b;
  // Frames published in real time until the fit stands on a few tenths of a second.
  const auto start = std::chrono::steady_clock::now();
  uint64_t frames = 0;
  for (int i = 0; i < 400 && r.time_points().size() < 3; ++i) {
    const auto now = std::chrono::steady_clock::now();
    const uint64_t due =
        static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() * l.frame_rate);
    publish(frames_of(frames, due), static_cast<uint32_t>(due - frames));
    frames = due;
    while (r.next(&b)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(r.time_fit().valid);
  ASSERT_TRUE(r.whole_time_fit().valid);
  // Frames lost beyond counting, a tenth of a second of them by the host's clock: the frame
  // numbers after them no longer tell the time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t resume = frames + 1000001;
  publish(joined({{KVDA_MARKER, KVDA_MARKER_GAP_UNKNOWN}, frames_of(resume, resume + 64)}), 64);
  std::vector<Marker> markers;
  for (int i = 0; i < 10000 && r.next(&b); ++i)
    markers.insert(markers.end(), b.markers.begin(), b.markers.end());
  EXPECT_EQ(r.gaps().unknown_gaps, 1u);
  EXPECT_EQ(r.marker_count(MarkerKind::lost_unknown), 1u);
  // The gap's length is the host's time at the fitted rate, at least the tenth of a second
  // slept (the look came after it) and whole turns of the channels after the one frame the
  // channels tell: its marker is followed by a lost gap of that length at the same frame.
  ASSERT_GE(markers.size(), 2u);
  EXPECT_EQ(markers[0].kind, MarkerKind::lost_unknown);
  EXPECT_EQ(markers[0].frame, frames);
  EXPECT_EQ(markers[1].kind, MarkerKind::lost);
  EXPECT_EQ(markers[1].frame, frames);
  const uint64_t lost = r.gaps().lost_frames;
  EXPECT_GE(lost, 9500u);
  EXPECT_LT(lost, 100000u);  // a second late at the most, on a machine however busy
  EXPECT_EQ(lost % 4, 1u);
  // The running fit starts afresh; the whole fit keeps what it had (the looks after the break
  // will get an offset of their own, sharing its rate).
  EXPECT_FALSE(r.time_fit().valid);
  EXPECT_TRUE(r.whole_time_fit().valid);
}

}  // namespace
}  // namespace kvda::reader
