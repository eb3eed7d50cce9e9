// The balance search on synthetic data: each step's settings are applied to a small synthetic
// module whose readings depend on the channel's potentiometer value, the words go into a ring,
// and the measurement and decision run on them exactly as a search step does between its
// exchanges with the rack.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "autobalance/ab_measure.h"
#include "autobalance/ab_rules.h"
#include "kvda.h"

using namespace kvda::ab;

namespace {

constexpr int kMid = 32768;
constexpr int kRingLength = 1 << 14;
constexpr int kCycles = 4;

// What a channel reads, as (code - mid-scale), at potentiometer value aux.
using bridge = std::function<int(int slot, int channel, int aux)>;

void put_model85(int slot) {
  kvda_slot_t &rec = kvdcfg[slot];
  std::memset(&rec, 0, sizeof rec);
  rec.type = 85;
  rec.adc_bits = 16;
  rec.max_channels = 16;
  rec.num_ranges = 5;
  rec.num_channels = 16;
  for (int c = 0; c < 16; ++c)
    rec.channel[c].aux = 127;
}

std::uint32_t data_word(int slot, int channel, int code) {
  return (static_cast<std::uint32_t>(slot) << 29) | (static_cast<std::uint32_t>(channel) << 24) |
         static_cast<std::uint32_t>(code);
}

class AutobalanceSearch : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(kvdcfg, 0, sizeof kvdcfg); }

  // One search step: settings, then a measurement of `cycles` cycles taken from a ring that a
  // synthetic module filled at those settings, then the decision.
  void step(int bit, const bridge &b, int cycles = kCycles) {
    const std::int32_t bias = ab_set_all(acc_, bit);
    ASSERT_EQ(bias, kMid);
    int end = 0;
    // One word more than the measurement needs: the first word of the next cycle ends it.
    for (int k = 0; k <= cycles; ++k) {
      for (int s = 0; s < 8; ++s) {
        if (kvdcfg[s].type != 85) continue;
        for (int c = 0; c < 16; ++c) {
          ring_[end++] = data_word(s, c, kMid + b(s, c, kvdcfg[s].channel[c].aux));
        }
      }
    }
    measurement m = ab_measure_begin(cycles, bias);
    ab_measure_span(acc_, m, ring_.data(), kRingLength - 1, 0, end);
    ASSERT_TRUE(m.done);
    ab_decide_all(acc_, bit);
  }

  void bit_search(const bridge &b) {
    for (int bit = 128; bit >= 1; bit >>= 1)
      step(bit, b);
  }

  balance_entry acc_[kBalanceEntries] = {};
  std::vector<std::uint32_t> ring_ = std::vector<std::uint32_t>(kRingLength);
};

TEST_F(AutobalanceSearch, BitSearchEndsWhereTheReadingTurns) {
  struct Case {
    const char *name;
    bridge reading;
    int result;
  };
  const Case cases[] = {
      {"below mid-scale from 100 on", [](int, int, int aux) { return aux >= 100 ? -50 : 50; }, 99},
      {"always above mid-scale", [](int, int, int) { return 50; }, 250},
      {"always below mid-scale", [](int, int, int) { return -50; }, 4},
      {"exactly mid-scale counts as not below", [](int, int, int) { return 0; }, 250},
  };
  put_model85(3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bit_search(c.reading);
    for (int ch = 0; ch < 16; ++ch)
      EXPECT_EQ(kvdcfg[3].channel[ch].aux, c.result) << ch;
  }
}

TEST_F(AutobalanceSearch, EveryChannelOfEveryModuleIsSearchedOnItsOwn) {
  // Channel c of slot s reads below mid-scale from threshold(s, c) on: the search ends one
  // below it. Slot 0 holds another model, whose record must not change.
  auto threshold = [](int s, int c) { return 10 + 13 * c + (s == 6 ? 30 : 0); };
  put_model85(1);
  put_model85(6);
  kvdcfg[0].type = 10;
  kvdcfg[0].adc_bits = 16;
  kvdcfg[0].channel[0].aux = 7;
  bit_search([&](int s, int c, int aux) { return aux >= threshold(s, c) ? -300 : 300; });
  for (int s : {1, 6}) {
    for (int c = 0; c < 16; ++c) {
      EXPECT_EQ(kvdcfg[s].channel[c].aux, threshold(s, c) - 1) << "slot " << s << " ch " << c;
    }
  }
  EXPECT_EQ(kvdcfg[0].channel[0].aux, 7);
}

TEST_F(AutobalanceSearch, FineStepMovesByOneAndAgainWhenTheLastSampleGrewTheTotal) {
  // One channel per case: the setting and total the bit search left, the samples
  // (code - mid-scale) of the fine step's measurement, the setting the fine step tries and the
  // one it keeps. The second move is not clamped.
  struct Case {
    int aux;
    std::int32_t last_total;
    int samples[3];
    int tried;
    int kept;
  };
  const Case cases[] = {
      {250, 5, {1, 1, 1}, 250, 251},    // up, clamped; the total keeps growing: up again
      {5, -5, {-1, -1, -1}, 5, 4},      // down, clamped; keeps falling: down again
      {100, 5, {3, 3, -1}, 101, 101},   // the last sample shrank the total: stays
      {100, 0, {-2, -2, -2}, 99, 98},   // a zero total moves down
      {100, 1, {0, -1, -1}, 101, 100},  // a negative last sample grew the magnitude: down
      {100, 1, {2, 0, 0}, 101, 101},    // a zero last sample leaves the magnitude: stays
      {0, 0, {0, 0, 0}, 250, 250},      // 0 - 1 wraps to 255 and is clamped
      {255, 1, {0, 0, 0}, 5, 5},        // 255 + 1 wraps to 0 and is clamped
      {128, -1, {1, -1, 4}, 127, 128},  // a positive last sample grew it: up
  };
  constexpr int kCases = sizeof cases / sizeof cases[0];
  put_model85(2);
  for (int c = 0; c < 16; ++c) {
    const Case &k = cases[c % kCases];
    kvdcfg[2].channel[c].aux = static_cast<std::uint8_t>(k.aux);
    acc_[2 * 16 + c].total = k.last_total;
  }
  // The samples depend on the cycle, not on the setting; the setting is recorded.
  int tried[16] = {};
  int calls[16] = {};
  step(
      0,
      [&](int, int c, int aux) {
        tried[c] = aux;
        const int k = calls[c]++;
        return k < 3 ? cases[c % kCases].samples[k] : 0;
      },
      3);
  for (int c = 0; c < 16; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(tried[c], cases[c % kCases].tried);
    EXPECT_EQ(kvdcfg[2].channel[c].aux, cases[c % kCases].kept);
  }
}

TEST_F(AutobalanceSearch, FineStepPrintsThePotentiometerValuesWhileDebugging) {
  put_model85(4);
  for (int c = 0; c < 16; ++c)
    kvdcfg[4].channel[c].aux = static_cast<std::uint8_t>(10 * c + 5);
  kvda_debug = 1;
  ::testing::internal::CaptureStdout();
  step(64, [](int, int, int) { return 1; });  // bit steps print nothing
  const std::string bit_step = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  step(0, [](int, int, int) { return 1; });
  const std::string fine_step = ::testing::internal::GetCapturedStdout();
  kvda_debug = 0;

  EXPECT_EQ(bit_step, "");
  // Each value went up by 64 in the bit step (always above mid-scale) and by one twice in the
  // fine step.
  EXPECT_EQ(fine_step,
            "Module kvda85 #4 potentiometer values:\n"
            " 0x47 0x51 0x5b 0x65 0x6f 0x79 0x43 0x4d 0x57 0x61 0x6b 0x75 0x7f 0xc9 0xd3 0xdd\n");
}

}  // namespace
