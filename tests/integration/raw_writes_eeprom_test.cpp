// kvda_write_eeprom for image lengths that no module model has but the chunking must still get
// right: a whole number of 128-byte chunks ends with a full chunk and no padded request. The
// slot record and its image are set up by hand over a rack connection to the simulator.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kvda.h"
#include "kvda_ctrl/ctrl_state.h"
#include "support/sim_fixture.h"

namespace {

namespace ctrl = kvda::ctrl;
namespace sim = kvda::sim;

class WholeChunks : public kvda::test::SimRackTest {
 protected:
  sim::RackConfig rack_config() override {
    sim::RackConfig cfg;
    cfg.slots[0].kind = sim::SlotKind::module;
    cfg.slots[0].type = 10;
    return cfg;
  }
  void SetUp() override {
    SimRackTest::SetUp();
    int version = 0;
    char id[64];
    ASSERT_EQ(net_ctl_start(ring_.data(), static_cast<int>(ring_.size()), address().c_str(),
                            &version, id, sizeof id),
              0)
        << kvda_message;
    ctrl::lifecycle = ctrl::Lifecycle::initialised;
    rack().clear_requests();
  }
  void TearDown() override {
    ctrl::lifecycle = ctrl::Lifecycle::not_initialised;
    net_ctl_stop();
    SimRackTest::TearDown();
  }

  // A record whose image is 16 + 8 x ranges x channels bytes, with a recognisable image.
  void set_slot(int ranges, int channels) {
    kvda_slot_t rec{};
    rec.type = 10;
    rec.num_ranges = static_cast<std::uint8_t>(ranges);
    rec.max_channels = static_cast<std::uint8_t>(channels);
    rec.num_channels = 1;
    kvdcfg[0] = rec;
    ctrl::shadow_kvdcfg[0] = rec;
    image_.resize(16 + 8 * ranges * channels);
    for (std::size_t i = 0; i < image_.size(); ++i)
      image_[i] = static_cast<std::uint8_t>(i * 7);
    ctrl::eeproms[0] = image_.data();
  }

  std::vector<std::uint32_t> ring_ = std::vector<std::uint32_t>(1 << 16);
  std::vector<std::uint8_t> image_;
};

TEST_F(WholeChunks, EndWithAFullChunkAndNoPaddedRequest) {
  struct Case {
    int ranges, channels;
    std::size_t chunks;
  };
  for (const Case &c : {Case{2, 7, 1}, Case{2, 15, 2}}) {  // 128 and 256 bytes
    set_slot(c.ranges, c.channels);
    rack().clear_requests();
    ASSERT_EQ(kvda_write_eeprom(0), 0);
    const auto log = rack().requests();
    ASSERT_EQ(log.size(), c.chunks);
    std::vector<std::uint8_t> sent;
    for (const auto &r : log) {
      EXPECT_EQ(r.command, 0x10060u);
      sent.insert(sent.end(), r.payload.begin(), r.payload.end());
    }
    EXPECT_EQ(sent, image_);
    // An unrelated request between two write-backs makes the next one start at offset 0 again.
    const std::uint16_t word = 0;
    ASSERT_EQ(kvda_write_regs(12, 1, &word), 0);
  }
}

TEST_F(WholeChunks, ImageLengthComesFromTheAcceptedRecord) {
  set_slot(2, 7);
  kvdcfg[0].max_channels = 32;  // an unapplied edit cannot make the write read past the image
  ASSERT_EQ(kvda_write_eeprom(0), 0);
  EXPECT_EQ(rack().requests().size(), 1u);
}

}  // namespace
