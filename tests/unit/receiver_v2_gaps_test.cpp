// Version-2 gaps told from the datagrams' arrival times and the stream's frame rate, on datagram
// fixtures with times: losses of whole counter periods and more, several GAP pairs for a long
// gap, GAP_UNKNOWN where the time cannot tell (no rate, no time, a time between two candidates),
// and counters that stop at their largest value.
#include <cstdint>
#include <vector>

#include "unit/v2_test_stream.h"

namespace v2test {
namespace {

constexpr int kDivisor = 1920;                // 25000 frames per second
constexpr double kPeriodNs = 40000.0;         // one frame
constexpr std::int64_t kLatencyNs = 1000000;  // from a datagram's last frame to its arrival
constexpr int kPerDatagram = 32;

// Frame n of the stream: the counter runs modulo 2039, the channel is n % 32.
Words frame_n(long n) {
  return frame(static_cast<int>(n % 2039), static_cast<int>(n % 32));
}
Words overlong(int counter) {
  Words w = frame(counter);
  w.insert(w.end() - 1, 0x2000);
  return w;
}

std::vector<std::uint32_t> decoded_n(long n) {
  return decoded(static_cast<int>(n % 32), codes_for(static_cast<int>(n % 2039)));
}

class V2Gaps : public V2Receiver {
 protected:
  // Starts the parser and announces a stream at `divisor` (0: rate unknown).
  void begin(int divisor = kDivisor) {
    start(1 << 16);
    kvda::net::stream_divisor.store(divisor);
    net_ctl_clear_stats();
  }
  // The datagrams of frames [first, end), each 32 frames, arriving `late_ns` after their last
  // frame was made (and the latency); the first datagram of the stream brings the preamble.
  void send(long first, long end, std::int64_t late_ns = 0, bool timed = true) {
    for (long a = first; a < end; a += kPerDatagram) {
      Words w = a == 0 ? preamble() : Words{};
      for (long n = a; n < a + kPerDatagram && n < end; ++n) {
        const Words f = frame_n(n);
        w.insert(w.end(), f.begin(), f.end());
      }
      const auto made = static_cast<std::int64_t>((a + kPerDatagram) * kPeriodNs);
      deliver_at(w, timed ? kT0 + made + kLatencyNs + late_ns : 0);
    }
  }
  std::vector<std::uint32_t> decoded_range(long first, long end) {
    std::vector<std::uint32_t> out;
    for (long n = first; n < end; ++n) {
      const std::vector<std::uint32_t> f = decoded_n(n);
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }
  static constexpr std::int64_t kT0 = 1700000000000000000;
};

struct LongGapCase {
  const char *name;
  long lost;                            // frames, whole datagrams
  std::vector<std::uint32_t> payloads;  // the GAP pairs' payloads
};
void PrintTo(const LongGapCase &c, std::ostream *os) {
  *os << c.name;
}

class V2LongGap : public V2Gaps, public ::testing::WithParamInterface<LongGapCase> {};

// Frames 0-63, then `lost` frames missing, then 64 more: the counter alone tells the gap
// modulo 2039, the arrival time tells how many periods more.
TEST_P(V2LongGap, IsToldWholeFromTheArrivalTime) {
  const LongGapCase &c = GetParam();
  begin();
  send(0, 64);
  send(64 + c.lost, 128 + c.lost);
  deliver_at({header(0, 0)}, 0);  // publishes the statistics

  std::vector<std::uint32_t> gap;
  for (std::uint32_t p : c.payloads)
    gap.insert(gap.end(), {KVDA_MARKER, p});
  const std::vector<std::uint32_t> want =
      join({decoded_range(0, 64), gap, decoded_range(64 + c.lost, 128 + c.lost)});
  const Status s = published();
  EXPECT_EQ(s.frames, 128);
  EXPECT_EQ(s.lost_packets, static_cast<std::uint32_t>(c.lost / 32));
  EXPECT_EQ(s.status3, 0u);
  ASSERT_EQ(s.ptr, static_cast<int>(want.size()));
  EXPECT_EQ(words(0, s.ptr), want);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, V2LongGap,
    ::testing::Values(LongGapCase{"OneDatagram", 32, {KVDA_MARKER_GAP(32)}},
                      LongGapCase{"JustOverAPeriod", 2048, {KVDA_MARKER_GAP(2048)}},
                      LongGapCase{"WholePeriods", 2039 * 32, {KVDA_MARKER_GAP(2039 * 32)}},
                      LongGapCase{"StalledFor0_8Seconds", 20000, {KVDA_MARKER_GAP(20000)}},
                      LongGapCase{"LongerThanAPair",
                                  100000,
                                  {KVDA_MARKER_GAP(65534), KVDA_MARKER_GAP(100000 - 65534)}}),
    [](const ::testing::TestParamInfo<LongGapCase> &i) { return std::string(i.param.name); });

struct UnknownCase {
  const char *name;
  int divisor;
  bool timed;
  std::int64_t late_ns;  // of the first datagram after the gap
};
void PrintTo(const UnknownCase &c, std::ostream *os) {
  *os << c.name;
}

class V2UnknownGap : public V2Gaps, public ::testing::WithParamInterface<UnknownCase> {};

// 2048 frames missing (64 datagrams); when the time cannot tell the periods, the gap is marked
// as of unknown length, and counted as the least that fits: 9 frames as the counter tells it,
// or 2048 when the time says at least that much.
TEST_P(V2UnknownGap, IsMarkedWhenTheTimeCannotTellIt) {
  const UnknownCase &c = GetParam();
  begin(c.divisor);
  send(0, 64, 0, c.timed);
  send(64 + 2048, 64 + 2048 + 32, c.late_ns, c.timed);
  send(64 + 2048 + 32, 64 + 2048 + 64, 0, c.timed);
  deliver_at({header(0, 0)}, 0);

  const std::vector<std::uint32_t> want = join({decoded_range(0, 64),
                                                {KVDA_MARKER, KVDA_MARKER_GAP_UNKNOWN},
                                                decoded_range(64 + 2048, 128 + 2048)});
  const Status s = published();
  EXPECT_EQ(s.frames, 128);
  EXPECT_EQ(s.status3, c.late_ns == 0 ? 90u : 0u);
  EXPECT_EQ(s.lost_packets, c.late_ns == 0 ? 0u : 64u);
  ASSERT_EQ(s.ptr, static_cast<int>(want.size()));
  EXPECT_EQ(words(0, s.ptr), want);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, V2UnknownGap,
    ::testing::Values(UnknownCase{"RateUnknown", 0, true, 0},
                      UnknownCase{"NoArrivalTimes", kDivisor, false, 0},
                      // Late by 79 % of a period: between 2048 and 4087 frames.
                      UnknownCase{"TimeBetweenTwoCandidates", kDivisor, true,
                                  static_cast<std::int64_t>(0.79 * 2039 * kPeriodNs)}),
    [](const ::testing::TestParamInfo<UnknownCase> &i) { return std::string(i.param.name); });

// A datagram that arrives late after no loss is no loss: the counter follows, and the time is
// far from 16 periods.
class V2LateDatagram : public V2Gaps, public ::testing::WithParamInterface<double> {};

TEST_P(V2LateDatagram, IsNoGap) {
  begin();
  send(0, 64);
  send(64, 96, static_cast<std::int64_t>(GetParam() * 2039 * kPeriodNs));
  send(96, 128);
  deliver_at({header(0, 0)}, 0);
  const Status s = published();
  EXPECT_EQ(s.frames, 128);
  EXPECT_EQ(s.ptr, 128 * 8);
  EXPECT_EQ(words(0, s.ptr), decoded_range(0, 128));
}

// Late by a tenth of a period, by more than one and by eight periods (the rack's sender held up).
INSTANTIATE_TEST_SUITE_P(Gaps, V2LateDatagram, ::testing::Values(0.1, 1.2, 8.0));

// A datagram a little late after a loss that the counter shows is still told right.
TEST_F(V2Gaps, LateDatagramAfterALossIsToldRight) {
  begin();
  send(0, 64);
  send(64 + 2048, 64 + 2048 + 32, static_cast<std::int64_t>(0.5 * 2039 * kPeriodNs));
  deliver_at({header(0, 0)}, 0);
  const Status s = published();
  EXPECT_EQ(s.lost_packets, 64u);
  EXPECT_EQ(words(64 * 8, 2), (std::vector<std::uint32_t>{KVDA_MARKER, KVDA_MARKER_GAP(2048)}));
}

// A repeated datagram, arriving right after the original, is dropped frame by frame.
TEST_F(V2Gaps, RepeatedDatagramIsDroppedAsLate) {
  begin();
  send(0, 64);
  send(32, 64);
  send(64, 96);
  deliver_at({header(0, 0)}, 0);
  const Status s = published();
  EXPECT_EQ(s.frames, 96);
  EXPECT_EQ(s.out_of_order, 32u);
  EXPECT_EQ(words(0, s.ptr), decoded_range(0, 96));
}

// Frames forever behind the expected counter: after a run of them the parser takes the rack's
// counter up again, with a gap of unknown length.
TEST_F(V2Receiver, RunOfLateFramesTakesTheRacksCounterUp) {
  start(1 << 16);
  Words w = cat({preamble(), frame(100)});
  for (int i = 0; i < kvda::net::kV2LateRunRetake; ++i) {
    const Words f = frame(99);
    w.insert(w.end(), f.begin(), f.end());
  }
  deliver_split(cat({w, frame(100), {header(101, 0)}}), 700);
  deliver({header(101, 0)});
  const Status s = published();
  EXPECT_EQ(s.out_of_order, static_cast<std::uint32_t>(kvda::net::kV2LateRunRetake - 1));
  EXPECT_EQ(s.frames, 3);
  EXPECT_EQ(
      words(0, s.ptr),
      join({decoded(100), {KVDA_MARKER, KVDA_MARKER_GAP_UNKNOWN}, decoded(99), decoded(100)}));
}

TEST_F(V2Receiver, CountersStopAtTheirLargestValue) {
  start();
  deliver(cat({preamble(), frame(1)}));
  kvda::net::xs.status3 = 0xFFFFFFF0u;
  kvda::net::xs.lost_packets = 0xFFFFFFFFu;
  kvda::net::xs.status1 = 0xFFFFFFFFu;
  deliver(cat({frame(5), frame(6 + 32), overlong(39), frame(40), {header(41, 0)}}));
  deliver({header(41, 0)});
  const Status s = published();
  EXPECT_EQ(s.status3, 0xFFFFFFFFu);
  EXPECT_EQ(s.lost_packets, 0xFFFFFFFFu);
  EXPECT_EQ(s.status1, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace v2test
