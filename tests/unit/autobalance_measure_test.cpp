// One balance measurement over ring words: how cycles are counted, where the measurement ends,
// that the first cycle replaces older totals, and that words of other slots and marker pairs
// never count as samples, also across the ring's wrap and across two reads of the ring.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "autobalance/ab_measure.h"
#include "kvda.h"

using namespace kvda::ab;

namespace {

constexpr int kRingLength = 1 << 12;
constexpr int kMask = kRingLength - 1;
constexpr std::int32_t kBias = 32768;

std::uint32_t data_word(int slot, int channel, int code) {
  return (static_cast<std::uint32_t>(slot) << 29) | (static_cast<std::uint32_t>(channel) << 24) |
         static_cast<std::uint32_t>(code);
}

// Code of channel c of slot s in cycle k: distinct enough to tell every sample apart.
int code_of(int s, int c, int k) {
  return 32768 + 100 * s + 7 * c + 1000 * k - 3000;
}

class AutobalanceMeasure : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(kvdcfg, 0, sizeof kvdcfg);
    kvdcfg[0].type = 85;
    kvdcfg[0].num_channels = 16;
    kvdcfg[2].type = 85;
    kvdcfg[2].num_channels = 16;
    kvdcfg[1].type = 10;  // another model; slots 3 to 7 are empty
    kvdcfg[1].num_channels = 4;
  }

  // Appends one word at the write index, wrapping like the receiver does.
  void put(std::uint32_t w) {
    ring_[end_] = w;
    end_ = (end_ + 1) & kMask;
  }
  void put_cycle(int k) {
    for (int c = 0; c < 16; ++c)
      put(data_word(0, c, code_of(0, c, k)));
    for (int c = 0; c < 16; ++c)
      put(data_word(2, c, code_of(2, c, k)));
  }

  // Totals that n cycles of put_cycle give, the first cycle replacing anything older.
  static std::int32_t expected_total(int s, int c, int n) {
    std::int32_t t = 0;
    for (int k = 0; k < n; ++k)
      t += code_of(s, c, k) - kBias;
    return t;
  }

  void expect_totals_of(int n) {
    for (int s : {0, 2}) {
      for (int c = 0; c < 16; ++c) {
        EXPECT_EQ(acc_[s * 16 + c].total, expected_total(s, c, n)) << "slot " << s << " ch " << c;
        EXPECT_EQ(acc_[s * 16 + c].previous, expected_total(s, c, n - 1)) << s << "/" << c;
      }
    }
    for (int s : {1, 3, 4, 5, 6, 7}) {
      for (int c = 0; c < 16; ++c)
        EXPECT_EQ(acc_[s * 16 + c].total, 0) << s << "/" << c;
    }
  }

  balance_entry acc_[kBalanceEntries] = {};
  std::vector<std::uint32_t> ring_ = std::vector<std::uint32_t>(kRingLength);
  int end_ = 0;
};

TEST_F(AutobalanceMeasure, EndsAtTheFirstWordOfTheCycleAfterTheLast) {
  for (int k = 0; k < 3; ++k)
    put_cycle(k);
  const int stop_at = end_;
  put(data_word(0, 0, 0xFFFF));  // opens cycle 3: ends the measurement, is not summed
  put(data_word(0, 1, 0xFFFF));
  measurement m = ab_measure_begin(3, kBias);
  const int next = ab_measure_span(acc_, m, ring_.data(), kMask, 0, end_);
  EXPECT_TRUE(m.done);
  EXPECT_EQ(m.cycles, 3);
  EXPECT_EQ(next, stop_at + 1);
  expect_totals_of(3);
}

TEST_F(AutobalanceMeasure, FirstCycleReplacesWhatAnEarlierMeasurementLeft) {
  for (balance_entry &e : acc_)
    e = {1000000, -1000000};
  for (balance_entry &e : acc_)
    (void)e;
  for (int k = 0; k < 2; ++k)
    put_cycle(k);
  put_cycle(2);
  measurement m = ab_measure_begin(2, kBias);
  ab_measure_span(acc_, m, ring_.data(), kMask, 0, end_);
  ASSERT_TRUE(m.done);
  for (int s : {0, 2}) {
    for (int c = 0; c < 16; ++c)
      EXPECT_EQ(acc_[s * 16 + c].total, expected_total(s, c, 2));
  }
  // Entries of slots without a model-85 module are not touched at all.
  EXPECT_EQ(acc_[1 * 16].total, 1000000);
  EXPECT_EQ(acc_[7 * 16 + 15].previous, -1000000);
}

TEST_F(AutobalanceMeasure, CyclesAreCountedOnTheFirstPairSeenWhereverTheRingStarts) {
  // Reading starts in the middle of a cycle, at slot 0 channel 5: that pair marks the cycles,
  // and every channel still gets exactly n samples.
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 16; ++c)
      put(data_word(0, c, 32768 + 10));
    for (int c = 0; c < 16; ++c)
      put(data_word(2, c, 32768 - 20));
  }
  measurement m = ab_measure_begin(2, kBias);
  const int next = ab_measure_span(acc_, m, ring_.data(), kMask, 5, end_);
  ASSERT_TRUE(m.done);
  EXPECT_EQ(m.first, 5);
  EXPECT_EQ(next, 5 + 2 * 32 + 1);
  for (int c = 0; c < 16; ++c) {
    EXPECT_EQ(acc_[c].total, 20) << c;
    EXPECT_EQ(acc_[32 + c].total, -40) << c;
  }
}

TEST_F(AutobalanceMeasure, OtherSlotsAndMarkerPairsAreNotSamples) {
  // Words of the model-10 slot and of empty slots come first and in between; marker pairs
  // (whose payloads read like data words of slot 0, channel 0, the pair that counts cycles)
  // sit before and inside every cycle, and the ring wraps during the measurement.
  end_ = kRingLength - 40;
  const int start = end_;
  put(data_word(1, 0, 1234));
  put(data_word(4, 0, 4321));
  const std::uint32_t payloads[] = {KVDA_MARKER_SYNC, KVDA_MARKER_EXT_LOW, KVDA_MARKER_EXT_HIGH};
  for (int k = 0; k < 3; ++k) {
    put(KVDA_MARKER);
    put(payloads[k]);
    for (int c = 0; c < 16; ++c) {
      put(data_word(0, c, code_of(0, c, k)));
      if (c == 7) {
        put(KVDA_MARKER);
        put(KVDA_MARKER_SYNC);
      }
    }
    for (int c = 0; c < 4; ++c)
      put(data_word(1, c, 0x8000 + c));
    for (int c = 0; c < 16; ++c)
      put(data_word(2, c, code_of(2, c, k)));
    put(data_word(7, 3, 0xFFFF));
  }
  put(KVDA_MARKER);
  put(KVDA_MARKER_SYNC);
  put_cycle(3);
  ASSERT_LT(end_, start);  // wrapped

  measurement m = ab_measure_begin(3, kBias);
  ab_measure_span(acc_, m, ring_.data(), kMask, start, end_);
  ASSERT_TRUE(m.done);
  EXPECT_EQ(m.first, 0);
  expect_totals_of(3);
}

TEST_F(AutobalanceMeasure, MarkerPairSplitByTheWrapAndByTwoReadsIsStillOnePair) {
  // 0xFFFFFFFF is the ring's last word and its payload the first; the receiver published the
  // marker word before its payload, so the measurement sees them in two reads.
  end_ = kRingLength - 1 - 32;
  const int start = end_;
  put_cycle(0);
  ASSERT_EQ(end_, kMask);
  put(KVDA_MARKER);
  ASSERT_EQ(end_, 0);
  const int first_read_end = end_;
  put(KVDA_MARKER_SYNC);
  put_cycle(1);
  put_cycle(2);

  measurement m = ab_measure_begin(2, kBias);
  int i = ab_measure_span(acc_, m, ring_.data(), kMask, start, first_read_end);
  EXPECT_EQ(i, first_read_end);
  EXPECT_FALSE(m.done);
  EXPECT_TRUE(m.in_marker);
  ab_measure_span(acc_, m, ring_.data(), kMask, i, end_);
  ASSERT_TRUE(m.done);
  expect_totals_of(2);
}

TEST_F(AutobalanceMeasure, NoCyclesWantedReadsNothing) {
  put_cycle(0);
  measurement m = ab_measure_begin(0, kBias);
  EXPECT_TRUE(m.done);
  EXPECT_EQ(ab_measure_span(acc_, m, ring_.data(), kMask, 0, end_), 0);
  EXPECT_EQ(acc_[0].total, 0);
}

TEST_F(AutobalanceMeasure, ExtremeCodesWrapAs32BitSums) {
  // 24-bit codes with bias 0 over many cycles exceed 2^31: the totals wrap, as 32-bit sums do.
  kvdcfg[2].type = 0;
  const int n = 200;
  for (int k = 0; k <= n; ++k) {
    for (int c = 0; c < 16; ++c)
      put(data_word(0, c, 0xFFFFFF));
  }
  measurement m = ab_measure_begin(n, 0);
  ab_measure_span(acc_, m, ring_.data(), kMask, 0, end_);
  ASSERT_TRUE(m.done);
  const std::uint32_t sum = static_cast<std::uint32_t>(n) * 0xFFFFFFu;
  EXPECT_EQ(acc_[3].total, static_cast<std::int32_t>(sum));
}

}  // namespace
