// kvda_write_eeprom against the simulated rack: 128-byte chunks padded with 0xFF for every
// model's image length, the pause after each full chunk, the image (with edited calibration
// pairs) read back from the module, a chunk the rack fails, and the calls refused before
// anything is sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "api/initialised_rack.h"

using namespace kvda::test;
using kvda::sim::RackConfig;

namespace {

constexpr int kSlot = 2;
constexpr std::uint32_t kEepromWrite = 0x10060 + kSlot;

using Clock = std::chrono::steady_clock;

// The slot's in-memory EEPROM image: the header lies just before the first calibration table.
std::vector<std::uint8_t> image_of(int slot, std::size_t length) {
  const auto *start = reinterpret_cast<const std::uint8_t *>(kvdcfg[slot].calibration) - 16;
  return std::vector<std::uint8_t>(start, start + length);
}

std::vector<std::uint8_t> eeprom_writes(const kvda::sim::Rack &rack, std::size_t *requests) {
  std::vector<std::uint8_t> bytes;
  *requests = 0;
  for (const auto &r : rack.requests()) {
    if (r.command != kEepromWrite) continue;
    ++*requests;
    EXPECT_EQ(r.length, 128);
    EXPECT_EQ(r.payload.size(), 128u);
    bytes.insert(bytes.end(), r.payload.begin(), r.payload.end());
  }
  return bytes;
}

struct ChunkCase {
  const char *name;
  int type, variant;
  std::size_t image_length;
};

void PrintTo(const ChunkCase &c, std::ostream *os) {
  *os << c.name;
}

class EepromChunks : public InitialisedRack, public ::testing::WithParamInterface<ChunkCase> {
 protected:
  RackConfig rack_config() override {
    return rack_with(3, {{kSlot, module_slot(GetParam().type, GetParam().variant, "E1")}});
  }
};

TEST_P(EepromChunks, ImageGoesOutInPaddedChunksAndReadsBack) {
  const ChunkCase &c = GetParam();
  // An edited pair, as autobalance leaves it, is part of what is written.
  kvdcfg[kSlot].calibration[0].offset = 0.25f;
  const std::vector<std::uint8_t> image = image_of(kSlot, c.image_length);

  const auto t0 = Clock::now();
  ASSERT_EQ(kvda_write_eeprom(kSlot), 0) << kvda_message;
  const auto took = Clock::now() - t0;

  const std::size_t full = c.image_length / 128;
  const std::size_t padded = (c.image_length + 127) / 128 * 128;
  std::size_t requests = 0;
  const std::vector<std::uint8_t> sent = eeprom_writes(rack(), &requests);
  EXPECT_EQ(requests, padded / 128);
  EXPECT_EQ(rack().requests().size(), requests);
  ASSERT_EQ(sent.size(), padded);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), sent.begin()));
  for (std::size_t i = c.image_length; i < padded; ++i)
    EXPECT_EQ(sent[i], 0xFF) << i;
  // Every full chunk is followed by a 5 ms pause, the last one too.
  EXPECT_GE(took, std::chrono::milliseconds(5 * full));

  const std::vector<std::uint8_t> mem = rack().eeprom(kSlot);
  ASSERT_GE(mem.size(), padded);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), mem.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Models, EepromChunks,
    ::testing::Values(ChunkCase{"Model10", 10, 0, 1040},
                      ChunkCase{"Model10cTwoTables", 10, 3, 2064}, ChunkCase{"Model85", 85, 1, 656},
                      ChunkCase{"Model17", 17, 0, 272}, ChunkCase{"Model34", 34, 0, 208},
                      ChunkCase{"Model16", 16, 0, 144}, ChunkCase{"Model31", 31, 0, 24}),
    [](const ::testing::TestParamInfo<ChunkCase> &info) { return std::string(info.param.name); });

class EepromWrite : public InitialisedRack {
 protected:
  RackConfig rack_config() override { return rack_with(3, {{kSlot, module_slot(10, 0, "E10")}}); }
};

TEST_F(EepromWrite, FailedSecondChunkEndsTheWriteAtOnce) {
  const std::vector<std::uint8_t> before = rack().eeprom(kSlot);
  kvdcfg[kSlot].calibration[0].scale = 3.0f;   // in the first chunk
  kvdcfg[kSlot].calibration[20].scale = 3.0f;  // bytes 176 to 179: in the second
  // The first chunk's reply is held back; meanwhile the rack is told to fail the next one.
  rack().faults([](kvda::sim::Faults &f) { f.delay_reply_ms[kEepromWrite] = 1000; });
  std::thread saboteur([this] {
    rack().wait_for([this] { return !rack().requests().empty(); }, 3000);
    rack().faults([](kvda::sim::Faults &f) {
      f.delay_reply_ms.clear();
      f.status_code[kEepromWrite] = -5;
    });
  });
  const int result = kvda_write_eeprom(kSlot);
  saboteur.join();

  EXPECT_EQ(result, -5);
  std::size_t requests = 0;
  eeprom_writes(rack(), &requests);
  EXPECT_EQ(requests, 2u);
  const std::vector<std::uint8_t> mem = rack().eeprom(kSlot);
  const std::vector<std::uint8_t> image = image_of(kSlot, 128);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), mem.begin()));             // written
  EXPECT_TRUE(std::equal(mem.begin() + 128, mem.end(), before.begin() + 128));  // not
}

TEST_F(EepromWrite, CallsWithoutAnImageAreRefusedBeforeSending) {
  struct Case {
    int slot;
    const char *text;
  };
  const Case cases[] = {
      {-1, "Invalid slot number -1"},
      {8, "Invalid slot number 8"},
      {5, "No module in slot 5"},
  };
  for (const Case &c : cases) {
    EXPECT_LT(kvda_write_eeprom(c.slot), 0) << c.slot;
    EXPECT_STREQ(kvda_message, c.text);
  }
  EXPECT_TRUE(rack().requests().empty());
}

TEST(EepromWriteBeforeInit, IsRefused) {
  EXPECT_LT(kvda_write_eeprom(0), 0);
  EXPECT_STREQ(kvda_message, "Not initialized");
}

}  // namespace
