// End to end, as an application uses the library: init a mixed rack, choose channel counts,
// ranges and the clock, start, read the ring by kvda.h's reader contract, stop, close. Every slot
// must deliver its channels in order, at its share of the words, with values that convert back
// through the calibration pairs to the simulator's inputs.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/init_test_helpers.h"
#include "sim_fixture.h"

using namespace kvda::test;
using kvda::sim::RackConfig;
using kvda::sim::Signal;

namespace {

constexpr int kRing = 1 << 22;

// The input of slot s, channel c: a constant inside even the narrowest range used below
// (model 34's range 5, -0.052 to 0.104).
double input(int slot, int channel) {
  return 0.01 + 0.02 * (channel % 4) - 0.005 * slot;  // -0.025 to 0.07
}

struct SlotPlan {
  int slot;
  int type, variant;
  int num_channels;
  std::map<int, int> ranges;  // channel -> range; the others stay at 0
};

RackConfig rack_for(int version, const std::vector<SlotPlan> &plans) {
  RackConfig cfg;
  cfg.version = version;
  for (const SlotPlan &p : plans) {
    cfg.slots[p.slot] = module_slot(p.type, p.variant, "E2E-" + std::to_string(p.slot));
    for (int c = 0; c < 32; ++c) {
      cfg.slots[p.slot].signals[c] = Signal{Signal::constant, 0, 0, input(p.slot, c)};
    }
    // Model 85: balanced at the default potentiometer setting, so the bridge adds nothing.
    cfg.slots[p.slot].balance_point.fill(127);
  }
  return cfg;
}

// What the reader gathered for one slot.
struct SlotTally {
  long words = 0;
  long out_of_order = 0;  // words whose channel is not the one after the previous word's
  int next_channel = -1;
  std::array<double, 32> sum{};
  std::array<long, 32> count{};
};

class EndToEnd : public SimRackTest {
 protected:
  void TearDown() override {
    kvda_close();
    SimRackTest::TearDown();
  }

  void configure(const std::vector<SlotPlan> &plans) {
    for (const SlotPlan &p : plans) {
      kvdcfg[p.slot].num_channels = static_cast<uint8_t>(p.num_channels);
      for (const auto &cr : p.ranges)
        kvdcfg[p.slot].channel[cr.first].range = cr.second;
      ASSERT_EQ(kvda_update(p.slot), 0) << kvda_message;
    }
  }

  // Consumes the ring from read_ up to the published index (the reader contract of kvda.h).
  void drain() {
    const int end = kvda_get_buffer_ptr();
    while (read_ != end) {
      const uint32_t word = ring_[read_];
      if (word == KVDA_MARKER) {
        if (((read_ + 1) & (kRing - 1)) == end) return;  // its payload comes with the next batch
        read_ = (read_ + 2) & (kRing - 1);
        continue;
      }
      take(word);
      read_ = (read_ + 1) & (kRing - 1);
    }
  }

  void take(uint32_t word) {
    const int s = static_cast<int>(KVDA_WORD_SLOT(word));
    const int c = static_cast<int>(KVDA_WORD_CHANNEL(word));
    const uint32_t code = KVDA_WORD_CODE(word);
    const kvda_slot_t &rec = kvdcfg[s];
    SlotTally &t = tally_[s];
    ++t.words;
    if (t.next_channel >= 0 && c != t.next_channel) ++t.out_of_order;
    t.next_channel = (c + 1) % rec.num_channels;
    if (code == 0) return;  // a zero packet standing in for a lost one: no reading
    const kvda_calibration_t &pair = rec.calibration[c * rec.num_ranges + rec.channel[c].range];
    t.sum[c] += code * static_cast<double>(pair.scale) + pair.offset;
    ++t.count[c];
  }

  // Starts, reads for about `seconds`, stops and reads what is left. Returns the frames.
  int record(double seconds) {
    read_ = kvda_get_buffer_ptr();
    const int frames_before = kvda_get_frame_count();
    EXPECT_EQ(kvda_start(), 0) << kvda_message;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      const int before = read_;
      drain();
      if (read_ == before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(kvda_stop(), 0) << kvda_message;
    drain();
    return kvda_get_frame_count() - frames_before;
  }

  // The value slot s, channel c should read: the input, plus for a bridge module the reading
  // of its mid-scale code, which autobalance would otherwise take out.
  static double expected(int s, int c) {
    const kvda_slot_t &rec = kvdcfg[s];
    double v = input(s, c);
    if (rec.type == 85) {
      const kvda_calibration_t &p = rec.calibration[c * rec.num_ranges + rec.channel[c].range];
      v += 32768.0 * p.scale + p.offset;
    }
    return v;
  }

  void check_values(const std::vector<SlotPlan> &plans) {
    for (const SlotPlan &p : plans) {
      const kvda_slot_t &rec = kvdcfg[p.slot];
      const SlotTally &t = tally_[p.slot];
      for (int c = 0; c < p.num_channels; ++c) {
        SCOPED_TRACE("slot " + std::to_string(p.slot) + " channel " + std::to_string(c));
        ASSERT_GT(t.count[c], 0);
        const kvda_calibration_t &pair = rec.calibration[c * rec.num_ranges + rec.channel[c].range];
        // Two converter steps of the channel's range.
        EXPECT_NEAR(t.sum[c] / t.count[c], expected(p.slot, c), 2 * std::fabs(pair.scale));
      }
    }
  }

  uint32_t *ring_ = nullptr;
  int read_ = 0;
  std::array<SlotTally, 8> tally_{};
};

TEST_F(EndToEnd, Version3MixedRackWithDecimation) {
  const std::vector<SlotPlan> plans = {
      {0, 10, 1, 8, {{1, 1}, {2, 2}}},  // 10a: ±10.24, ±2.56, ±0.64
      {1, 17, 0, 16, {{3, 1}}},         // 18-bit converter
      {2, 85, 1, 4, {{0, 2}}},          // bridge module
      {3, 34, 0, 2, {{1, 3}}},
      {5, 10, 0, 32, {{4, 1}}},  // model divisor 192: decimated at 96
  };
  restart_rack(rack_for(3, plans));
  ring_ = kvda_init(kRing, address().c_str());
  ASSERT_NE(ring_, nullptr) << kvda_message;
  configure(plans);
  ASSERT_EQ(kvda_set_clock_divisor(96), 0);
  EXPECT_EQ(kvdcfg[0].sample_rate, 48000000.0 / 96 / 8);
  EXPECT_EQ(kvdcfg[5].sample_rate, 48000000.0 / 192 / 32);
  EXPECT_EQ(kvdcfg[5].flags & 0x100, 0x100);
  EXPECT_EQ(kvdcfg[1].flags & 0x100, 0);

  const int counted_frames = record(0.3);
  kvda_stats_t stats;
  kvda_get_stats(&stats);
  // The stream's packets, each of 64 frames. The frame count may also hold a packet or two that
  // arrived between the run bit and the announcement of the new stream, which the receiver
  // still decodes with the previous stream's (here: empty) slot table.
  const long frames = 64 * stats.packets;
  ASSERT_GT(frames, 0);
  EXPECT_GE(counted_frames, frames);
  EXPECT_LE(counted_frames, frames + 64 * 8);
  EXPECT_EQ(counted_frames % 64, 0);  // whole packets only
  for (const SlotPlan &p : plans) {
    SCOPED_TRACE("slot " + std::to_string(p.slot));
    // One word per frame, or one every second frame for the decimated slot.
    EXPECT_EQ(tally_[p.slot].words, p.slot == 5 ? frames / 2 : frames);
    EXPECT_EQ(tally_[p.slot].out_of_order, 0);
  }
  for (int s : {4, 6, 7})
    EXPECT_EQ(tally_[s].words, 0) << s;
  check_values(plans);
}

TEST_F(EndToEnd, Version2Rack) {
  const std::vector<SlotPlan> plans = {
      {0, 10, 1, 16, {{0, 3}, {5, 1}}},
      {2, 85, 0, 16, {{7, 4}}},
      {4, 12, 0, 4, {{2, 2}}},
      {7, 34, 0, 4, {{3, 5}}},
  };
  restart_rack(rack_for(2, plans));
  ring_ = kvda_init(kRing, address().c_str());
  ASSERT_NE(ring_, nullptr) << kvda_message;
  configure(plans);
  // 50 000 frames a second; on this rack every module runs at the rack's divisor.
  ASSERT_EQ(kvda_set_clock_divisor(960), 0);
  EXPECT_EQ(kvdcfg[4].sample_rate, 48000000.0 / 960 / 4);

  const int frames = record(0.3);
  kvda_stats_t stats;
  kvda_get_stats(&stats);
  ASSERT_GT(frames, 0);
  for (const SlotPlan &p : plans) {
    SCOPED_TRACE("slot " + std::to_string(p.slot));
    EXPECT_EQ(tally_[p.slot].words, frames);  // every frame carries every slot
    EXPECT_EQ(tally_[p.slot].out_of_order, 0);
  }
  for (int s : {1, 3, 5, 6})
    EXPECT_EQ(tally_[s].words, 0) << s;
  check_values(plans);
  EXPECT_EQ(stats.lost_packets, 0u);
  EXPECT_EQ(stats.status3, 0u);
}

}  // namespace
