// Version-2 gaps judged with the datagrams' arrival times and the stream's frame rate, on
// datagram fixtures with times: gaps the time shows to be within a period, GAP_UNKNOWN where the
// gap may be a period or more longer (or there is no time), late and repeated datagrams, and
// counters that stop at their largest value.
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

struct GapCase {
  const char *name;
  long lost;             // frames, whole datagrams
  std::int64_t late_ns;  // of the first datagram after the gap
  int divisor = kDivisor;
  bool timed = true;
};
void PrintTo(const GapCase &c, std::ostream *os) {
  *os << c.name;
}

// Frames 0-63, then `lost` frames missing, then 64 more.
class V2GapTest : public V2Gaps, public ::testing::WithParamInterface<GapCase> {
 protected:
  Status run() {
    const GapCase &c = GetParam();
    begin(c.divisor);
    send(0, 64, 0, c.timed);
    send(64 + c.lost, 96 + c.lost, c.late_ns, c.timed);
    send(96 + c.lost, 128 + c.lost, 0, c.timed);
    deliver_at({header(0, 0)}, 0);  // publishes the statistics
    return published();
  }
  std::vector<std::uint32_t> want(std::uint32_t gap_payload) {
    const long lost = GetParam().lost;
    return join(
        {decoded_range(0, 64), {KVDA_MARKER, gap_payload}, decoded_range(64 + lost, 128 + lost)});
  }
};

std::int64_t periods_ns(double periods) {
  return static_cast<std::int64_t>(periods * 2039 * kPeriodNs);
}

// A gap that the time shows to be shorter than a period is the counter's, however late the
// datagram after it (within the period the time leaves).
class V2ToldGap : public V2GapTest {};

TEST_P(V2ToldGap, IsToldFromTheCounter) {
  const long lost = GetParam().lost;
  const Status s = run();
  const std::vector<std::uint32_t> w = want(KVDA_MARKER_GAP(lost));
  EXPECT_EQ(s.frames, 128);
  EXPECT_EQ(s.lost_packets, static_cast<std::uint32_t>(lost / 32));
  EXPECT_EQ(s.status3, 0u);
  ASSERT_EQ(s.ptr, static_cast<int>(w.size()));
  EXPECT_EQ(words(0, s.ptr), w);
}

INSTANTIATE_TEST_SUITE_P(Gaps, V2ToldGap,
                         ::testing::Values(GapCase{"OneDatagram", 32, 0},
                                           GapCase{"AlmostAPeriod", 2016, 0},
                                           GapCase{"LateByHalfAPeriod", 64, periods_ns(0.5)}),
                         [](const ::testing::TestParamInfo<GapCase> &i) {
                           return std::string(i.param.name);
                         });

// Where the time allows the gap to be a period or more longer than the counter shows (the
// sender may have been held up for any time before the datagram after it), or there is no time
// to go by, the gap is marked as of unknown length and counted as the least it can be: the
// counter's distance.
class V2UnknownGap : public V2GapTest {};

TEST_P(V2UnknownGap, IsMarkedAndCountedAtItsLeast) {
  const long least = GetParam().lost % 2039;
  const Status s = run();
  const std::vector<std::uint32_t> w = want(KVDA_MARKER_GAP_UNKNOWN);
  EXPECT_EQ(s.frames, 128);
  EXPECT_EQ(s.lost_packets, least % 32 == 0 ? static_cast<std::uint32_t>(least / 32) : 0u);
  EXPECT_EQ(s.status3, least % 32 == 0 ? 0u : static_cast<std::uint32_t>(10 * least));
  ASSERT_EQ(s.ptr, static_cast<int>(w.size()));
  EXPECT_EQ(words(0, s.ptr), w);
}

INSTANTIATE_TEST_SUITE_P(Gaps, V2UnknownGap,
                         ::testing::Values(GapCase{"JustOverAPeriod", 2048, 0},
                                           GapCase{"WholePeriods", 2039 * 32, 0},
                                           GapCase{"StalledFor0_8Seconds", 20000, 0},
                                           GapCase{"LongerThanAPair", 100000, 0},
                                           // 32 frames, or 2071 from a datagram that came on time.
                                           GapCase{"LateByMostOfAPeriod", 32, periods_ns(0.9)},
                                           GapCase{"RateUnknown", 2048, 0, 0},
                                           GapCase{"NoArrivalTimes", 2048, 0, kDivisor, false}),
                         [](const ::testing::TestParamInfo<GapCase> &i) {
                           return std::string(i.param.name);
                         });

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
