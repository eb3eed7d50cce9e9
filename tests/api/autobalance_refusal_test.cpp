// When the bridge balance refuses or gives up: no library, service mode, no model-85 module,
// acquisition running, and a rack whose stream never delivers data, after which every setting
// is back as it was and acquisition is stopped.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kvda.h"
#include "kvda/sim/rack.h"
#include "sim_fixture.h"
#include "support/rack_configs.h"

using kvda::sim::RackConfig;
using kvda::test::module_slot;

namespace {

constexpr int kSamples = 1 << 20;

class AutobalanceRefusal : public kvda::test::SimRackTest {
 protected:
  void start(const RackConfig &cfg, const std::string &prefix = "") {
    restart_rack(cfg);
    ring_ = kvda_init(kSamples, (prefix + address()).c_str());
    ASSERT_NE(ring_, nullptr) << kvda_message;
  }
  void TearDown() override {
    if (ring_ != nullptr) kvda_close();
    SimRackTest::TearDown();
  }

  RackConfig bridge_rack() {
    RackConfig cfg;
    cfg.slots[1] = module_slot(10, 1, "A10-1");
    cfg.slots[3] = module_slot(85, 1, "B85-3");
    return cfg;
  }

  std::uint32_t *ring_ = nullptr;
};

TEST(AutobalanceEntry, RefusesBeforeInitialisation) {
  kvdcfg[2].type = 85;  // a stale table must not tempt it
  EXPECT_EQ(kvda85_autobalance(), -1);
  EXPECT_STREQ(kvda_message, "Not initialized");
  EXPECT_EQ(kvdcfg[2].num_channels, 0);
}

TEST_F(AutobalanceRefusal, RefusesInServiceMode) {
  ASSERT_NO_FATAL_FAILURE(start(bridge_rack(), "raw:"));
  EXPECT_EQ(kvda85_autobalance(), -1);
  EXPECT_STREQ(kvda_message, "Not supported in service mode");
}

TEST_F(AutobalanceRefusal, RefusesARackWithoutBridgeModules) {
  RackConfig cfg;
  cfg.slots[0] = module_slot(10, 1, "A10-1");
  cfg.slots[1] = module_slot(17, 0, "A17-1");
  ASSERT_NO_FATAL_FAILURE(start(cfg));
  EXPECT_EQ(kvda85_autobalance(), -2);
  EXPECT_STREQ(kvda_message, "No kvda85 modules");
}

TEST_F(AutobalanceRefusal, RefusesWhileRunningAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(start(bridge_rack()));
  ASSERT_EQ(kvda_start(), 0) << kvda_message;
  ASSERT_TRUE(rack().wait_for([&] { return rack().counters().running; }, 2000));
  kvda_slot_t table[8];
  std::memcpy(table, kvdcfg, sizeof table);
  const std::vector<kvda_calibration_t> pairs(kvdcfg[3].calibration, kvdcfg[3].calibration + 80);
  const std::size_t requests = rack().requests().size();

  EXPECT_EQ(kvda85_autobalance(), -3);
  EXPECT_STREQ(kvda_message, "Cannot autobalance while running");
  EXPECT_EQ(std::memcmp(table, kvdcfg, sizeof table), 0);
  EXPECT_EQ(std::memcmp(pairs.data(), kvdcfg[3].calibration, 80 * sizeof(kvda_calibration_t)), 0);
  EXPECT_EQ(rack().requests().size(), requests);
  EXPECT_TRUE(rack().counters().running);
  EXPECT_EQ(kvda_stop(), 0) << kvda_message;
}

TEST_F(AutobalanceRefusal, StreamWithoutDataEndsTheRunWithEverythingRestored) {
  RackConfig cfg = bridge_rack();
  cfg.faults.drop.every_n = 1;  // the rack streams, but no datagram ever arrives
  ASSERT_NO_FATAL_FAILURE(start(cfg));
  kvda_slot_t &rec = kvdcfg[3];
  rec.num_channels = 8;
  for (int c = 0; c < 16; ++c)
    rec.channel[c].aux = static_cast<std::uint8_t>(40 + 9 * c);
  ASSERT_EQ(kvda_update(3), 0) << kvda_message;
  kvda_slot_t before;
  std::memcpy(&before, &rec, sizeof before);
  const std::vector<kvda_calibration_t> pairs(rec.calibration, rec.calibration + 80);
  const std::array<std::uint16_t, 32> registers = rack().register_block(3);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kvda85_autobalance(), -5);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_STREQ(kvda_message, "Autobalance: no data from kvda85 modules");
  // Not a timing goal: the run must end at its first measurement's bound (2 s) instead of
  // waiting for ever; the margin only keeps a hang from passing.
  EXPECT_LT(took, std::chrono::seconds(15));

  EXPECT_EQ(std::memcmp(&before, &rec, sizeof before), 0);
  EXPECT_EQ(std::memcmp(pairs.data(), rec.calibration, 80 * sizeof(kvda_calibration_t)), 0);
  EXPECT_EQ(rack().register_block(3), registers);      // the search's settings were undone
  EXPECT_EQ(rack().register_block(8)[0] & 0x8000, 0);  // run bit clear
  EXPECT_TRUE(rack().wait_for([&] { return !rack().counters().running; }, 2000));
  EXPECT_GE(kvda_set_clock_divisor(192), 0) << kvda_message;  // not refused as running
}

}  // namespace
