// Version-2 frame decoding on word fixtures: ring contents and statistics for clean frames,
// frame-counter gaps with their GAP pairs, late frames, short and overlong frames and surplus end
// markers.
#include "unit/v2_test_stream.h"

namespace v2test {
namespace {

TEST_F(V2Receiver, CleanStreamWritesOneWordPerOccupiedSlotWithTheHeadersChannel) {
  empty(1);
  empty(3);
  empty(4);
  empty(6);
  occupy(0, 4);
  occupy(2, 1);
  occupy(5, 32);
  occupy(7, 8);
  start();
  const Codes c1{0x0001, 0x1111, 0x1234, 0x3333, 0x4444, 0xABCD, 0x6666, 0xFFFE};
  const Codes c2{0x0000, 0x1111, 0x8000, 0x3333, 0x4444, 0x7FFF, 0x6666, 0x0102};
  deliver(cat({preamble(), frame(7, 13, c1), frame(8, 30, c2)}));
  deliver({header(9, 0)});

  // Channel 13 reduced to 4, 1 and 8 channels is 1, 0 and 5; channel 30 gives 2, 0 and 6.
  const std::vector<std::uint32_t> want{0x01000001, 0x40001234, 0xAD00ABCD, 0xE500FFFE,
                                        0x02000000, 0x40008000, 0xBE007FFF, 0xE6000102};
  Status s{2, 2, 8};
  EXPECT_EQ(published(), s);
  EXPECT_EQ(words(0, 8), want);
  EXPECT_EQ(word(8), 0xEEEEEEEEu) << "nothing written past the published index";
}

// Frames that follow each other in a datagram take the short way into the ring: it too wraps at
// the ring's end, skips empty slots, reduces the header's channel and goes by the slot records
// as they stand at each frame (here changed between two datagrams).
TEST_F(V2Receiver, WholeFramesWrapAtTheRingsEndAndFollowChangedSlotRecords) {
  struct Case {
    const char *name;
    std::vector<int> empty_slots;
  };
  const Case cases[] = {
      {"all slots", {}}, {"four slots", {1, 3, 4, 6}}, {"one slot", {0, 1, 2, 3, 4, 5, 6}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kvda::test::reset_stream_state();
    for (int slot = 0; slot < 8; ++slot)
      occupy(slot, 1 << (slot % 6));
    for (int slot : c.empty_slots)
      empty(slot);
    kvda::net::buffer_ptr = 64 + 54;  // masked to 54: a frame crosses the end
    start(64);
    Words first = preamble();
    std::vector<std::uint32_t> want;
    for (int counter = 40; counter < 43; ++counter) {
      first = cat({first, frame(counter, counter % 32)});
      want = join({want, decoded(counter % 32, codes_for(counter))});
    }
    deliver(first);
    occupy(7, 2);  // a module and a different channel count from the next frame on
    occupy(5, 4);
    deliver(cat({frame(43, 11), frame(44, 12)}));
    want = join({want, decoded(11, codes_for(43)), decoded(12, codes_for(44))});
    deliver({header(45, 0)});  // publishes the statistics
    ASSERT_LE(want.size(), 64u);
    Status s{3, 5, static_cast<int>((54 + want.size()) % 64)};
    EXPECT_EQ(published(), s);
    EXPECT_EQ(words(54, static_cast<int>(want.size())), want);
    EXPECT_EQ(word(s.ptr), 0xEEEEEEEEu) << "nothing written past the published index";
  }
}

struct CounterCase {
  const char *name;
  int last;
  int next;
  std::uint32_t lost_packets;
  std::uint32_t status3;
  std::uint32_t gap;  // frames missing between them, told by a GAP pair before the next
};
void PrintTo(const CounterCase &c, std::ostream *os) {
  *os << c.name;
}

class V2CounterGap : public V2Receiver, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(V2CounterGap, IsCountedMarkedAndTheFrameStillPublished) {
  const CounterCase &c = GetParam();
  start();
  deliver(cat({preamble(), frame(c.last), frame(c.next)}));
  deliver({header(c.next == 2038 ? 0 : c.next + 1, 0)});  // publishes the statistics

  const int markers = c.gap == 0 ? 0 : 2;
  Status s{2, 2, 16 + markers};
  s.lost_packets = c.lost_packets;
  s.status3 = c.status3;
  EXPECT_EQ(published(), s);
  std::vector<std::uint32_t> gap;
  if (c.gap != 0) gap = {KVDA_MARKER, KVDA_MARKER_GAP(c.gap)};
  EXPECT_EQ(words(0, 16 + markers), join({decoded(c.last), gap, decoded(c.next)}));
}

INSTANTIATE_TEST_SUITE_P(
    Counters, V2CounterGap,
    ::testing::Values(CounterCase{"Consecutive", 5, 6, 0, 0, 0},
                      CounterCase{"WrapFrom2038To0", 2038, 0, 0, 0, 0},
                      CounterCase{"From2037To0IsGap1", 2037, 0, 0, 10, 1},
                      CounterCase{"From100To165IsTwoLostPackets", 100, 165, 2, 0, 64},
                      CounterCase{"From100To106IsGap5", 100, 106, 0, 50, 5},
                      CounterCase{"From2020To14IsOneLostPacketAcrossTheWrap", 2020, 14, 1, 0, 32}),
    [](const ::testing::TestParamInfo<CounterCase> &i) { return std::string(i.param.name); });

// A dropped frame whose header was a stray word (its counter far off) leaves the counter check
// to the next frame, which follows the last good one.
TEST_F(V2Receiver, StrayHeaderOfADroppedFrameIsNotTheExpectedCounter) {
  start();
  deliver(cat({preamble(), frame(100), {0xA5A5, 0xA5A5, 0xA5A5}, frame(101), frame(102)}));
  deliver({header(103, 0)});
  Status s{2, 2, 18};
  s.status1 = 1;   // the stray words and frame 101 as one overlong frame
  s.status3 = 10;  // frame 101 missing
  EXPECT_EQ(published(), s);
  EXPECT_EQ(words(0, 18), join({decoded(100), {KVDA_MARKER, KVDA_MARKER_GAP(1)}, decoded(102)}));
}

// A frame whose counter lies behind the expected one came late (a repeated or reordered
// datagram): it is dropped and counted in out_of_order, and the expected counter stays.
TEST_F(V2Receiver, LateFramesAreDroppedAndCounted) {
  start();
  deliver(cat({preamble(), frames_from(100, 3), frame(99), frames_from(101, 2), frame(103)}));
  deliver({header(104, 0)});
  Status s{2, 4, 32};
  s.out_of_order = 3;
  EXPECT_EQ(published(), s);
  EXPECT_EQ(words(0, 32), decoded_from(100, 4));
}

struct BadFrameCase {
  const char *name;
  Words bad;  // the frame between two good ones, counter 2
  std::uint32_t status1;
  std::uint32_t status3;
};
void PrintTo(const BadFrameCase &c, std::ostream *os) {
  *os << c.name;
}

class V2BadFrame : public V2Receiver, public ::testing::WithParamInterface<BadFrameCase> {};

// A dropped frame's header is not trusted: the gap is told by the next frame's counter.
TEST_P(V2BadFrame, IsDroppedCountedAndMarkedAndOverwrittenByTheNextFrame) {
  const BadFrameCase &c = GetParam();
  start();
  deliver(cat({preamble(), frame(1), c.bad, frame(3)}));
  deliver({header(4, 0)});

  Status s{2, 2, 18};
  s.status1 = c.status1;
  s.status3 = c.status3;
  EXPECT_EQ(published(), s);
  EXPECT_EQ(words(0, 18), join({decoded(1), {KVDA_MARKER, KVDA_MARKER_GAP(1)}, decoded(3)}));
}

Words with_slot_words(int n) {
  Words w{header(2, 0)};
  for (int i = 0; i < n; ++i)
    w.push_back(static_cast<std::uint16_t>(0x2000 + i));
  w.push_back(kEnd);
  return w;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, V2BadFrame,
    // The missing slot words of a short frame, then 10 words for the frame's place, missing
    // before frame 3.
    ::testing::Values(BadFrameCase{"EndMarkerAfterFiveSlotWords", with_slot_words(5), 0, 3 + 10},
                      BadFrameCase{"EndMarkerRightAfterTheHeader", with_slot_words(0), 0, 8 + 10},
                      BadFrameCase{"NinthWordBeforeTheEndMarker", with_slot_words(9), 1, 10},
                      BadFrameCase{"ManySurplusWords", with_slot_words(40), 1, 10}),
    [](const ::testing::TestParamInfo<BadFrameCase> &i) { return std::string(i.param.name); });

class V2SurplusMarkers : public V2Receiver, public ::testing::WithParamInterface<int> {};

TEST_P(V2SurplusMarkers, AreSkippedAndCountedInPairsAfterTheFirst) {
  const int n = GetParam();
  start();
  deliver(cat({preamble(), frame(1), Words(static_cast<std::size_t>(n), kEnd), frame(2)}));
  deliver({header(3, 0)});

  Status s{2, 2, 16};
  s.status2 = static_cast<std::uint32_t>(n / 2);  // 1: 0, 2: 1, 3: 1, 4: 2
  EXPECT_EQ(published(), s);
  EXPECT_EQ(words(0, 16), join({decoded(1), decoded(2)}));
}

INSTANTIATE_TEST_SUITE_P(Between, V2SurplusMarkers, ::testing::Values(1, 2, 3, 4, 5));

}  // namespace
}  // namespace v2test
