// Bridge balancing against the simulated rack, linked like an application: every model-85
// channel ends next to its simulated balance point, the settings reach the rack, the new
// offsets make the channels read 0, and only the selected range's pairs change.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kvda.h"
#include "kvda/sim/rack.h"
#include "sim_fixture.h"
#include "support/rack_configs.h"

using kvda::sim::RackConfig;
using kvda::sim::Signal;
using kvda::sim::SlotConfig;

namespace {

constexpr int kSamples = 1 << 20;
constexpr int kDivisor = 192;  // 15625 Hz per channel with 16 channels

// A model-85a module whose channel c balances at first_point + 7 c, with a little noise.
// The final measurement starts right after the last setting goes out, so samples still in flight
// with the previous setting (a few ms of them on a loaded machine) take part in it; a bridge of
// 20 codes per potentiometer step keeps their pull on the mean well inside the tolerance below.
SlotConfig bridge_module(const char *serial, int first_point) {
  SlotConfig s = kvda::test::module_slot(85, 1, serial);
  s.bridge_gain = 20;
  for (Signal &sig : s.signals)
    sig = Signal{Signal::noise, 0.004, 0.0, 0.0};
  for (int c = 0; c < 16; ++c)
    s.balance_point[c] = first_point + 7 * c;
  return s;
}

RackConfig rack_with_bridges(const std::vector<int> &slots) {
  RackConfig cfg;
  cfg.slots[0] = kvda::test::module_slot(10, 1, "A10-1");
  int first = 20;
  for (int s : slots) {
    cfg.slots[s] = bridge_module(("B85-" + std::to_string(s)).c_str(), first);
    first += 30;
  }
  return cfg;
}

std::vector<kvda_calibration_t> pairs_of(int slot) {
  const kvda_slot_t &rec = kvdcfg[slot];
  return std::vector<kvda_calibration_t>(rec.calibration,
                                         rec.calibration + rec.num_ranges * rec.max_channels);
}

float eeprom_float(const std::vector<std::uint8_t> &mem, std::size_t at) {
  std::uint32_t bits = static_cast<std::uint32_t>(mem[at]) | mem[at + 1] << 8 | mem[at + 2] << 16 |
                       static_cast<std::uint32_t>(mem[at + 3]) << 24;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

class Autobalance : public kvda::test::SimRackTest {
 protected:
  void start(const RackConfig &cfg) {
    restart_rack(cfg);
    ring_ = kvda_init(kSamples, address().c_str());
    ASSERT_NE(ring_, nullptr) << kvda_message;
    ASSERT_EQ(kvda_set_clock_divisor(kDivisor), 0) << kvda_message;
  }

  void TearDown() override {
    if (ring_ != nullptr) kvda_close();
    SimRackTest::TearDown();
  }

  int balance_point(int slot, int c) { return rack().config().slots[slot].balance_point[c]; }

  // Mean converted value of every active channel of `slot` over a short acquisition, with the
  // calibration pairs the library holds now.
  std::array<double, 16> converted_means(int slot, int cycles) {
    std::array<double, 16> sum{};
    std::array<int, 16> count{};
    const kvda_slot_t &rec = kvdcfg[slot];
    const int active = rec.num_channels;
    EXPECT_EQ(kvda_start(), 0) << kvda_message;
    int r = kvda_get_buffer_ptr();
    bool payload_next = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (*std::min_element(count.begin(), count.begin() + active) < cycles &&
           std::chrono::steady_clock::now() < deadline) {
      const int w = kvda_get_buffer_ptr();
      if (w == r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      for (; r != w; r = (r + 1) & (kSamples - 1)) {
        const std::uint32_t word = ring_[r];
        if (payload_next || word == KVDA_MARKER) {
          payload_next = !payload_next;
          continue;
        }
        if (static_cast<int>(KVDA_WORD_SLOT(word)) != slot) continue;
        const int c = static_cast<int>(KVDA_WORD_CHANNEL(word));
        const kvda_calibration_t &p = rec.calibration[c * rec.num_ranges + rec.channel[c].range];
        sum[c] += KVDA_WORD_CODE(word) * static_cast<double>(p.scale) + p.offset;
        ++count[c];
      }
    }
    EXPECT_EQ(kvda_stop(), 0) << kvda_message;
    std::array<double, 16> mean{};
    for (int c = 0; c < active; ++c) {
      EXPECT_GE(count[c], cycles) << "channel " << c;
      mean[c] = count[c] > 0 ? sum[c] / count[c] : NAN;
    }
    return mean;
  }

  void expect_balanced(int slot) {
    const kvda_slot_t &rec = kvdcfg[slot];
    for (int c = 0; c < 16; ++c) {
      EXPECT_LE(std::abs(rec.channel[c].aux - balance_point(slot, c)), 1)
          << "slot " << slot << " channel " << c << " aux " << int(rec.channel[c].aux);
    }
  }

  // The channel words of the slot's register block carry each channel's aux in the high byte
  // and its index in the low bits (first channel 3, wrapping through the active channels).
  void expect_rack_holds_settings(int slot) {
    const kvda_slot_t &rec = kvdcfg[slot];
    const std::array<std::uint16_t, 32> words = rack().register_block(slot);
    for (int i = 0; i < 32; ++i) {
      const int c = (3 + i) & (rec.num_channels - 1);
      EXPECT_EQ(words[i] & 0x1F, c) << "word " << i;
      EXPECT_EQ(words[i] >> 8, rec.channel[c].aux) << "word " << i;
      EXPECT_EQ((words[i] >> 5) & 7, rec.channel[c].range) << "word " << i;
    }
  }

  std::uint32_t *ring_ = nullptr;
};

class AutobalanceModules : public Autobalance,
                           public ::testing::WithParamInterface<std::vector<int>> {};

TEST_P(AutobalanceModules, EveryChannelEndsNextToItsBalancePointAndReadsZero) {
  const std::vector<int> slots = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(rack_with_bridges(slots)));
  ASSERT_EQ(kvda85_autobalance(), 0) << kvda_message;
  for (int s : slots) {
    SCOPED_TRACE("slot " + std::to_string(s));
    EXPECT_EQ(kvdcfg[s].num_channels, 16);
    expect_balanced(s);
    expect_rack_holds_settings(s);
    // Converted with the new offsets, each channel's mean is 0 within a fraction of a code.
    const std::array<double, 16> mean = converted_means(s, 2000);
    for (int c = 0; c < 16; ++c) {
      const double step = kvdcfg[s].calibration[c * kvdcfg[s].num_ranges].scale;
      EXPECT_NEAR(mean[c], 0.0, 0.5 * step) << "channel " << c;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OneAndTwoModules, AutobalanceModules,
                         ::testing::Values(std::vector<int>{2}, std::vector<int>{3, 6}));

TEST_F(Autobalance, FourActiveChannelsAreBalancedOnAllSixteenAndStayFour) {
  ASSERT_NO_FATAL_FAILURE(start(rack_with_bridges({5})));
  kvdcfg[5].num_channels = 4;
  ASSERT_EQ(kvda_update(5), 0) << kvda_message;
  const std::vector<kvda_calibration_t> before = pairs_of(5);

  ASSERT_EQ(kvda85_autobalance(), 0) << kvda_message;
  EXPECT_EQ(kvdcfg[5].num_channels, 4);
  expect_balanced(5);
  expect_rack_holds_settings(5);
  const std::vector<kvda_calibration_t> after = pairs_of(5);
  for (int c = 0; c < 16; ++c) {
    EXPECT_NE(after[c * 5].offset, before[c * 5].offset) << "channel " << c;
  }
  const std::array<double, 16> mean = converted_means(5, 2000);
  for (int c = 0; c < 4; ++c)
    EXPECT_NEAR(mean[c], 0.0, 0.5 * after[c * 5].scale) << c;
}

TEST_F(Autobalance, OnlyThePairOfEachChannelsSelectedRangeChanges) {
  ASSERT_NO_FATAL_FAILURE(start(rack_with_bridges({4})));
  for (int c = 0; c < 16; ++c)
    kvdcfg[4].channel[c].range = static_cast<std::uint8_t>(c % 5);
  ASSERT_EQ(kvda_update(4), 0) << kvda_message;
  const std::vector<kvda_calibration_t> before = pairs_of(4);

  ASSERT_EQ(kvda85_autobalance(), 0) << kvda_message;
  const std::vector<kvda_calibration_t> after = pairs_of(4);
  for (int c = 0; c < 16; ++c) {
    for (int r = 0; r < 5; ++r) {
      const int p = c * 5 + r;
      SCOPED_TRACE("channel " + std::to_string(c) + " range " + std::to_string(r));
      EXPECT_EQ(after[p].scale, before[p].scale);
      if (r == c % 5) {
        EXPECT_NE(after[p].offset, before[p].offset);
      } else {
        EXPECT_EQ(after[p].offset, before[p].offset);
      }
    }
  }
  for (int c = 0; c < 16; ++c)
    EXPECT_EQ(kvdcfg[4].channel[c].range, c % 5);
  expect_balanced(4);
  const std::array<double, 16> mean = converted_means(4, 2000);
  for (int c = 0; c < 16; ++c)
    EXPECT_NEAR(mean[c], 0.0, 0.5 * after[c * 5 + c % 5].scale) << c;
}

TEST_F(Autobalance, WrittenBackImageCarriesTheNewOffsets) {
  ASSERT_NO_FATAL_FAILURE(start(rack_with_bridges({2})));
  ASSERT_EQ(kvda85_autobalance(), 0) << kvda_message;
  const std::vector<std::uint8_t> unwritten = rack().eeprom(2);
  ASSERT_GE(kvda_write_eeprom(2), 0) << kvda_message;
  const std::vector<std::uint8_t> mem = rack().eeprom(2);
  const std::vector<kvda_calibration_t> pairs = pairs_of(2);
  for (int p = 0; p < 80; ++p) {
    const std::size_t at = 16 + 8 * static_cast<std::size_t>(p);
    EXPECT_EQ(eeprom_float(mem, at), pairs[p].scale) << "pair " << p;
    EXPECT_EQ(eeprom_float(mem, at + 4), pairs[p].offset) << "pair " << p;
  }
  // The run alone had not touched the module's EEPROM.
  EXPECT_NE(eeprom_float(unwritten, 16 + 4), pairs[0].offset);
}

TEST_F(Autobalance, PrintsPotentiometerValuesAndOffsetsWhileDebugging) {
  ASSERT_NO_FATAL_FAILURE(start(rack_with_bridges({1})));
  kvda_debug = 1;
  ::testing::internal::CaptureStdout();
  const int rc = kvda85_autobalance();
  const std::string out = ::testing::internal::GetCapturedStdout();
  kvda_debug = 0;
  ASSERT_EQ(rc, 0) << kvda_message;

  // Four lines: the values the search kept, then the offsets now in the selected ranges' pairs.
  std::string expected = "Module kvda85 #1 potentiometer values:\n";
  char item[32];
  for (int c = 0; c < 16; ++c) {
    std::snprintf(item, sizeof item, " 0x%02x", kvdcfg[1].channel[c].aux);
    expected += item;
  }
  expected += "\nModule kvda85 #1 offsets:\n";
  for (int c = 0; c < 16; ++c) {
    std::snprintf(item, sizeof item, " %g",
                  static_cast<double>(kvdcfg[1].calibration[c * 5].offset));
    expected += item;
  }
  expected += "\n";
  EXPECT_EQ(out, expected);
}

}  // namespace
