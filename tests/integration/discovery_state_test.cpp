// Discovery's results and the device-control state kvda_init leaves, read from the inside:
// module mask, image offsets and size, count85, the divisor bookkeeping, blank_modmask and the
// ring mask.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvda_ctrl/ctrl_ops.h"
#include "kvda_ctrl/ctrl_state.h"
#include "network/ring_buffer.h"
#include "sim_fixture.h"
#include "support/rack_configs.h"

using namespace kvda::ctrl;
using kvda::sim::RackConfig;
using kvda::sim::SlotConfig;
using kvda::test::module_slot;

namespace {

// Runs the steps of discovery one at a time, so that the globals can be read between them.
// connect() restarts the rack with the configuration under test, opens the connection and resets
// the control state; the test then calls discover_modules and, where calibration matters,
// load_calibration_image with its result. Divisors repeats this for three rack versions, while
// InitState goes through kvda_init and kvda_close as a whole.
class DiscoveryState : public kvda::test::SimRackTest {
 protected:
  // Opens the rack connection and prepares the state as kvda_init does before discovery.
  void connect(const RackConfig &cfg) {
    restart_rack(cfg);
    ring_.assign(1 << 20, 0);
    int version = 0;
    char id[64] = {};
    ASSERT_EQ(net_ctl_start(ring_.data(), 1 << 20, address().c_str(), &version, id, 64), 0)
        << kvda_message;
    // The records are global, so entries of an earlier test would otherwise survive.
    std::memset(kvdcfg, 0, sizeof kvdcfg);
    // The two bounds start at opposite ends: discovery can lower the minimum from 0x3FFF and raise
    // the other from 0.
    min_clkdiv = 0x3FFF;
    min_clkdiv_no_dec = 0;
    kvda_message[0] = '\0';
  }
  void TearDown() override {
    net_ctl_stop();
    // The image buffer outlives the connection and is released here. Tests that loaded no image
    // pass null, which free ignores.
    std::free(eeprom_buffer);
    eeprom_buffer = nullptr;
    kvda::test::SimRackTest::TearDown();
  }
  std::vector<std::uint32_t> ring_;
};

TEST_F(DiscoveryState, Model10AndModel85aGiveOffsetsSizeAndCount) {
  RackConfig cfg;
  cfg.version = 3;
  cfg.slots[0] = module_slot(10, 0, "A");
  cfg.slots[2] = module_slot(85, 1, "B");
  connect(cfg);
  count85 = 5;  // discovery starts counting afresh
  const discovery_result found = discover_modules(3, 48);
  // Bits 0 and 2 stand for the occupied slots.
  EXPECT_EQ(found.module_mask, 0x05);
  EXPECT_EQ(found.image_offset[0], 0);
  // Images are packed without gaps for empty slots: slot 0 takes 1040 bytes and slot 2 the next
  // 656, which gives the total of 1696.
  EXPECT_EQ(found.image_offset[2], 1040);
  EXPECT_EQ(found.image_size, 1696);
  EXPECT_EQ(count85, 1);
  EXPECT_EQ(blank_modmask, 0);
  EXPECT_EQ(i2c_addr, 96 + 7);  // the last slot asked

  ASSERT_EQ(load_calibration_image(found), 0);
  EXPECT_EQ(eeproms[0], eeprom_buffer);
  EXPECT_EQ(eeproms[2], eeprom_buffer + 1040);
  // The calibration is a pointer into the image, 16 bytes past the module's start (1040 + 16 =
  // 1056), so it is valid only as long as eeprom_buffer.
  EXPECT_EQ(reinterpret_cast<std::uint8_t *>(kvdcfg[2].calibration), eeprom_buffer + 1056);
  const std::vector<std::uint8_t> eeprom = rack().eeprom(2);
  EXPECT_EQ(std::memcmp(eeproms[2], eeprom.data(), 656), 0);
}

struct DivisorCase {
  int version, base;
  int slot0_type, slot1_type;
  int no_dec, min, div0, div1;  // min_clkdiv_no_dec, min_clkdiv, the records' min_divisor
};

class Divisors : public DiscoveryState, public ::testing::WithParamInterface<DivisorCase> {};

TEST_P(Divisors, AreTheModelsOrTheRacks) {
  const DivisorCase &c = GetParam();
  RackConfig cfg;
  cfg.version = c.version;
  cfg.slots[0] = module_slot(c.slot0_type, 0, "A");
  cfg.slots[1] = module_slot(c.slot1_type, 0, "B");
  connect(cfg);
  discover_modules(c.version, c.base);
  EXPECT_EQ(min_clkdiv_no_dec, c.no_dec);
  EXPECT_EQ(min_clkdiv, c.min);
  EXPECT_EQ(kvdcfg[0].min_divisor, c.div0);
  EXPECT_EQ(kvdcfg[1].min_divisor, c.div1);
}

// Each record gets the larger of the module's own divisor and the rack's base. Model 10 needs 192,
// so base 48 gives 192 but base 384 gives 384. min_clkdiv is the smallest of the records and
// min_clkdiv_no_dec the largest, hence 48 and 192 in the first case.
INSTANTIATE_TEST_SUITE_P(All, Divisors,
                         ::testing::Values(DivisorCase{3, 48, 17, 10, 192, 48, 48, 192},
                                           DivisorCase{2, 192, 17, 10, 192, 192, 192, 192},
                                           DivisorCase{1, 384, 17, 10, 384, 384, 384, 384}));

const std::uint8_t kDescribed[16] = {85, 0, 'N', 'E', 'W'};
const std::uint8_t *KVDA_CALL describe(int) {
  return kDescribed;
}

TEST_F(DiscoveryState, BlankEepromFromTheCallbackIsMarked) {
  RackConfig cfg;
  cfg.version = 3;
  cfg.slots[6].kind = kvda::sim::SlotKind::blank;
  connect(cfg);
  blank_eeprom_init = describe;
  const discovery_result found = discover_modules(3, 48);
  // Removed before any assertion can end the test, so the hook never reaches later tests.
  blank_eeprom_init = nullptr;
  // Slot 6 is bit 6, 0x40: a described blank counts as a module and is also marked as blank.
  EXPECT_EQ(found.module_mask, 0x40);
  EXPECT_EQ(blank_modmask, 0x40);
  EXPECT_EQ(count85, 1);
  ASSERT_EQ(load_calibration_image(found), 0);
  EXPECT_EQ(kvdcfg[6].calibration[0].offset, -35.713196f);
}

class InitState : public kvda::test::SimRackTest {};

TEST_F(InitState, RingMaskIsTheSampleCountEvenInServiceMode) {
  for (const char *prefix : {"", "raw:"}) {
    ASSERT_NE(kvda_init(1 << 20, (prefix + address()).c_str()), nullptr) << kvda_message;
    // 2^20 samples give the mask 0xFFFFF. It is read before kvda_close, which clears the ring.
    EXPECT_EQ(kvda::net::ring_mask(), 0xFFFFF) << prefix;
    kvda_close();
    EXPECT_FALSE(initialised());
    EXPECT_EQ(kvda::net::ring_base(), nullptr);
    EXPECT_EQ(eeprom_buffer, nullptr);
  }
}

}  // namespace
