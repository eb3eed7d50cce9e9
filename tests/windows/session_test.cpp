// A whole session of the Windows DLL against the (Linux-native) simulated default rack: a model
// 10a, a model 17, a model 85a and a model 34 in slots 0 to 3. Each case runs in its own process
// against its own simulator, whose address comes in KVDA_TEST_ADDR.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kvda.h"

namespace {

// These tests drive the library through its public functions alone, from opening the rack to
// streaming and closing it. Tests on the fixture open a connection first and close it afterwards,
// while the plain ones check the record layout and the calls made before any connection exists.
// Settings go through the shared slot table, and samples come back through the ring returned at
// opening, which the reader follows with its own index.
const char *rack() {
  const char *a = std::getenv("KVDA_TEST_ADDR");
  return a != nullptr ? a : "127.0.0.1";
}

// A power of two, so that the reader can wrap its index with a mask.
constexpr int kRing = 1 << 20;

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ring_ = kvda_init(kRing, rack());
    // A fatal failure here skips the test body, but gtest still runs TearDown, so kvda_close is
    // also called after a failed kvda_init.
    ASSERT_NE(ring_, nullptr) << kvda_message;
  }
  void TearDown() override { kvda_close(); }
  uint32_t *ring_ = nullptr;
};

TEST(Windows, RecordLayoutOfThisBuild) {
  // The calibration pointer ends the record: 168 + 8 = 176 bytes in a 64-bit build, 164 + 4 = 168
  // in a 32-bit one.
  EXPECT_EQ(sizeof(kvda_slot_t), sizeof(void *) == 8 ? 176u : 168u);
  EXPECT_EQ(offsetof(kvda_slot_t, calibration), sizeof(void *) == 8 ? 168u : 164u);
  EXPECT_EQ(sizeof kvdcfg, sizeof(void *) == 8 ? 1408u : 1344u);
  EXPECT_EQ(sizeof(((kvda_stats_t *)nullptr)->packets), 4u);  // the Windows long
  EXPECT_EQ(sizeof(kvda_stats_t), 28u);
  EXPECT_STREQ(kvda_version, "3.3");
}

TEST_F(Session, InventoryAndTable) {
  EXPECT_NE(std::strstr(kvda_message, "Device: RT_RACK_v3."), nullptr) << kvda_message;
  EXPECT_NE(std::strstr(kvda_message, "\n slot 2: kvda85a, s/n "), nullptr) << kvda_message;
  const int types[8] = {10, 17, 85, 34, 0, 0, 0, 0};
  for (int s = 0; s < 8; ++s)
    EXPECT_EQ(kvdcfg[s].type, types[s]) << "slot " << s;
  // Fatal on null, because the next check reads through the pointer.
  ASSERT_NE(kvdcfg[0].calibration, nullptr);
  EXPECT_NE(kvdcfg[0].calibration[0].scale, 0.0f);
}

TEST_F(Session, RangeAbove127PrintsSignedOnWindows) {
  kvdcfg[0].channel[0].range = 128;
  EXPECT_EQ(kvda_update(0), -1);
  // 128 is the first value that turns negative as a signed byte: 128 - 256 = -128.
  EXPECT_STREQ(kvda_message, "Channel 0: invalid range -128");
  EXPECT_EQ(kvdcfg[0].channel[0].range, 0);  // restored from the shadow
}

TEST_F(Session, UpdateAndClock) {
  kvdcfg[0].num_channels = 32;
  kvdcfg[0].channel[5].range = 2;
  EXPECT_EQ(kvda_update(0), 0) << kvda_message;
  double base = 0;
  int lo = 0, hi = 0;
  int current = kvda_get_clock(&base, &lo, &hi);
  EXPECT_EQ(base, 48000000.0);
  EXPECT_EQ(lo, 48);
  EXPECT_EQ(hi, 16383);
  // Out-of-range divisors return the nearest limit, 48 or 16383; an accepted one returns 0.
  EXPECT_EQ(kvda_set_clock_divisor(47), 48);
  EXPECT_EQ(kvda_set_clock_divisor(20000), 16383);
  EXPECT_EQ(kvda_set_clock_divisor(current), 0);
  EXPECT_EQ(kvda_set_clock_divisor(192), 0);
  // 48 MHz / 192 / 32 = 7812.5, using the 32 channels set at the start of this test.
  EXPECT_DOUBLE_EQ(kvdcfg[0].sample_rate, 48000000.0 / 192 / 32);
}

TEST_F(Session, StreamReachesTheRing) {
  ASSERT_EQ(kvda_set_clock_divisor(480), 0);
  // Taken before the start, so that reading begins at the first word the stream writes.
  int r = kvda_get_buffer_ptr();
  ASSERT_EQ(kvda_start(), 0) << kvda_message;
  int words = 0, seen[8] = {};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The deadline ends the loop if the stream stalls; the word count check after it then fails.
  while (words < 20000 && std::chrono::steady_clock::now() < end) {
    int w = kvda_get_buffer_ptr();
    while (r != w) {
      uint32_t v = ring_[r];
      r = (r + 1) & (kRing - 1);
      if (v == KVDA_MARKER) {
        // The marker and the entry after it are no samples, so both are passed over uncounted.
        r = (r + 1) & (kRing - 1);
        continue;
      }
      ++seen[KVDA_WORD_SLOT(v)];
      ++words;
    }
    Sleep(10);
  }
  EXPECT_EQ(kvda_stop(), 0) << kvda_message;
  EXPECT_GE(words, 20000);
  for (int s = 0; s < 4; ++s)
    EXPECT_GT(seen[s], 0) << "slot " << s;
  // Words for an empty slot would mean that slot numbers were decoded wrongly.
  for (int s = 4; s < 8; ++s)
    EXPECT_EQ(seen[s], 0) << "slot " << s;
  kvda_stats_t st{};
  kvda_get_stats(&st);
  EXPECT_GT(st.packets, 0);
  EXPECT_EQ(st.lost_packets, 0u);
}

TEST_F(Session, EepromWriteAndAutobalance) {
  EXPECT_EQ(kvda_write_eeprom(3), 0);
  EXPECT_LT(kvda_write_eeprom(4), 0);  // an empty slot has no image to write
  EXPECT_EQ(kvda85_autobalance(), 0) << kvda_message;
  // Slot 2 holds the model 85a; balancing must have moved each of these 16 channels off 128.
  for (int c = 0; c < 16; ++c)
    EXPECT_NE(kvdcfg[2].channel[c].aux, 128) << "channel " << c;
}

// Without the fixture nothing has opened the rack. Both calls return -1 but leave different texts,
// and closing must still return normally.
TEST(Windows, NotInitialized) {
  EXPECT_EQ(kvda_start(), -1);
  EXPECT_STREQ(kvda_message, "Not initialized");
  EXPECT_EQ(kvda_set_clock_divisor(100), -1);
  EXPECT_STREQ(kvda_message, "Cannot change clock divisor while running");
  kvda_close();
}

}  // namespace
