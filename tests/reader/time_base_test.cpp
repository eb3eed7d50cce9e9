// The time base on looks made here the way a polling reader makes them: a rack whose clock runs
// a few ppm off the host's, publication in packets, and looks that the host's scheduling delays
// by a random amount, sometimes by a lot. The fit must find the rack's rate and the time of its
// frames to a small fraction of the delays.
#include "kvda/time_base.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace kvda::reader {
namespace {

constexpr double kNominal = 1e6;  // frames per second at divisor 48

struct Rack {
  double rate;      // true frames per second on the host's clock
  double start_s;   // monotonic time of frame 0
  double offset_s;  // realtime minus monotonic
};

// Looks every `poll_s` for `seconds`. What a look at time t finds was published some time
// before: the receiver and the reader wait for the host's scheduler.
void look(TimeBase &tb, const Rack &r, double seconds, double poll_s, std::mt19937 &rng) {
  std::exponential_distribution<double> delay(1 / 0.0005);  // mean 0.5 ms
  std::uniform_real_distribution<double> u(0, 1);
  for (double t = r.start_s + poll_s; t < r.start_s + seconds; t += poll_s) {
    double late = delay(rng);
    if (u(rng) < 0.02) late += 0.02;  // now and then the host is busy elsewhere
    // Frames published by then, in whole packets of 64.
    const double published = std::max(0.0, t - late - r.start_s) * r.rate;
    const uint64_t frames = static_cast<uint64_t>(published) / 64 * 64;
    tb.add(frames, static_cast<int64_t>(t * 1e9), static_cast<int64_t>((t + r.offset_s) * 1e9));
  }
}

TEST(TimeBase, FindsTheRacksRateAndFrameTimesThroughTheHostsDelays) {
  struct Case {
    double ppm;
    double poll_s;
    double ppm_tolerance, time_tolerance_s;  // slower looks keep later ones in some spans
  };
  for (const Case c :
       {Case{+30, 0.002, 2, 100e-6}, Case{-120, 0.002, 2, 100e-6}, Case{0, 0.05, 20, 500e-6}}) {
    std::mt19937 rng(7);
    const Rack r{kNominal * (1 + c.ppm * 1e-6), 1000.0, 1.7e9};
    TimeBase tb(kNominal);
    look(tb, r, 10, c.poll_s, rng);
    const TimeFit f = tb.whole_fit();
    ASSERT_TRUE(f.valid) << c.ppm;
    EXPECT_NEAR(f.ppm(kNominal), c.ppm, c.ppm_tolerance) << c.ppm;
    // Frame 0 at the rack's start, to within the delay of the quickest looks and a packet.
    EXPECT_NEAR(f.monotonic_s, r.start_s, c.time_tolerance_s) << c.ppm;
    EXPECT_NEAR(f.utc_s - f.monotonic_s, r.offset_s, 1e-6) << c.ppm;
    EXPECT_LT(f.residual_s, c.time_tolerance_s) << c.ppm;
    EXPECT_NEAR(f.utc_of(5000000), r.start_s + r.offset_s + 5000000 / r.rate, c.time_tolerance_s);
    // A look per tenth of a second; the last span is still open.
    EXPECT_NEAR(static_cast<double>(tb.points().size()), 99, 1) << c.ppm;
  }
}

TEST(TimeBase, EachSpanKeepsItsEarliestLook) {
  TimeBase tb(kNominal, 0.1);
  // Three looks in one span: the second came least late for its frame.
  tb.add(1000, 1'000'000'000 + 3'000'000, 0);
  tb.add(2000, 1'000'000'000 + 2'100'000, 0);
  tb.add(3000, 1'000'000'000 + 9'000'000, 0);
  tb.add(100000, 1'200'000'000, 0);  // opens the next span, closing the first
  ASSERT_EQ(tb.points().size(), 1u);
  EXPECT_EQ(tb.points()[0].frame, 2000u);
}

TEST(TimeBase, NeedsTwoSpansAndForgetsWhatCameBeforeARestart) {
  std::mt19937 rng(3);
  TimeBase tb(kNominal);
  EXPECT_FALSE(tb.fit().valid);
  const Rack before{kNominal, 10.0, 0};
  look(tb, before, 2, 0.002, rng);
  ASSERT_TRUE(tb.fit().valid);
  tb.restart();
  EXPECT_FALSE(tb.fit().valid);
  // After the break the frame numbers run 1 s behind the host's time: only the new looks count.
  const Rack after{kNominal, 13.0, 0};
  look(tb, after, 2, 0.002, rng);
  ASSERT_TRUE(tb.fit().valid);
  EXPECT_NEAR(tb.fit().monotonic_s, 13.0, 150e-6);
  EXPECT_NEAR(tb.fit().ppm(kNominal), 0, 20);  // two seconds of looks
}

TEST(TimeBase, TheWholeFitKeepsOneRateAcrossABreakWhoseFrameNumbersAreOff) {
  // Frame numbers after an outage are an estimate: here they run 3 ms of frames ahead of the
  // host's time. The running fit starts again; the whole fit gives the looks after the break an
  // offset of their own, so the step does not tilt the rate.
  std::mt19937 rng(5);
  TimeBase tb(kNominal);
  const Rack r{kNominal * (1 + 20e-6), 100.0, 0};
  look(tb, r, 3, 0.002, rng);
  tb.restart();
  std::exponential_distribution<double> delay(1 / 0.0005);
  for (double t = 105; t < 111; t += 0.002) {
    const double published = (t - delay(rng) - r.start_s + 0.003) * r.rate;
    const uint64_t frames = static_cast<uint64_t>(published) / 64 * 64;
    tb.add(frames, static_cast<int64_t>(t * 1e9), static_cast<int64_t>(t * 1e9));
  }
  const TimeFit whole = tb.whole_fit();
  ASSERT_TRUE(whole.valid);
  EXPECT_NEAR(whole.ppm(kNominal), 20, 3);
  EXPECT_NEAR(whole.monotonic_s, r.start_s, 100e-6);
  ASSERT_TRUE(tb.fit().valid);
  EXPECT_NEAR(tb.fit().monotonic_s, r.start_s - 0.003, 150e-6);
}

}  // namespace
}  // namespace kvda::reader
