// Version-2 frame decoding on word fixtures: ring contents and statistics for clean frames,
// frame-counter gaps, short and overlong frames and surplus end markers.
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

struct CounterCase {
  const char *name;
  int last;
  int next;
  std::uint32_t lost_packets;
  std::uint32_t status3;
};
void PrintTo(const CounterCase &c, std::ostream *os) {
  *os << c.name;
}

class V2CounterGap : public V2Receiver, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(V2CounterGap, IsCountedAndTheFrameStillPublished) {
  const CounterCase &c = GetParam();
  start();
  const int after = c.next == 2038 ? 0 : c.next + 1;
  deliver(cat({preamble(), frame(c.last), frame(c.next)}));
  deliver({header(after, 0)});

  Status s{2, 2, 16};
  s.lost_packets = c.lost_packets;
  s.status3 = c.status3;
  EXPECT_EQ(published(), s);
  EXPECT_EQ(words(0, 16), join({decoded(c.last), decoded(c.next)}));
}

INSTANTIATE_TEST_SUITE_P(
    Counters, V2CounterGap,
    ::testing::Values(CounterCase{"Consecutive", 5, 6, 0, 0},
                      CounterCase{"WrapFrom2038To0", 2038, 0, 0, 0},
                      CounterCase{"From2037To0IsGap1", 2037, 0, 0, 10},
                      CounterCase{"From100To165IsTwoLostPackets", 100, 165, 2, 0},
                      CounterCase{"From100To106IsGap5", 100, 106, 0, 50},
                      CounterCase{"BackwardsWrapsTheGap", 100, 99, 0, 20370},
                      CounterCase{"From2020To14IsOneLostPacketAcrossTheWrap", 2020, 14, 1, 0}),
    [](const ::testing::TestParamInfo<CounterCase> &i) { return std::string(i.param.name); });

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

TEST_P(V2BadFrame, IsDroppedCountedAndOverwrittenByTheNextFrame) {
  const BadFrameCase &c = GetParam();
  start();
  deliver(cat({preamble(), frame(1), c.bad, frame(3)}));
  deliver({header(4, 0)});

  Status s{2, 2, 16};
  s.status1 = c.status1;
  s.status3 = c.status3;
  EXPECT_EQ(published(), s);
  EXPECT_EQ(words(0, 16), join({decoded(1), decoded(3)}));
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
    ::testing::Values(BadFrameCase{"EndMarkerAfterFiveSlotWords", with_slot_words(5), 0, 3},
                      BadFrameCase{"EndMarkerRightAfterTheHeader", with_slot_words(0), 0, 8},
                      BadFrameCase{"NinthWordBeforeTheEndMarker", with_slot_words(9), 1, 0},
                      BadFrameCase{"ManySurplusWords", with_slot_words(40), 1, 0}),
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
