// Sizes and offsets of the exported records, and the data objects' values at load, as an
// application linked against the shared library sees them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "kvda.h"

namespace {

TEST(Layout, SlotRecordFieldOffsets) {
  EXPECT_EQ(offsetof(kvda_slot_t, type), 0u);
  EXPECT_EQ(offsetof(kvda_slot_t, variant), 1u);
  EXPECT_EQ(offsetof(kvda_slot_t, serial), 2u);
  EXPECT_EQ(offsetof(kvda_slot_t, adc_bits), 16u);
  EXPECT_EQ(offsetof(kvda_slot_t, max_channels), 17u);
  EXPECT_EQ(offsetof(kvda_slot_t, num_ranges), 18u);
  EXPECT_EQ(offsetof(kvda_slot_t, num_channels), 19u);
  EXPECT_EQ(offsetof(kvda_slot_t, flags), 20u);
  EXPECT_EQ(offsetof(kvda_slot_t, min_divisor), 22u);
  EXPECT_EQ(offsetof(kvda_slot_t, sample_rate), 24u);
  EXPECT_EQ(offsetof(kvda_slot_t, channel), 32u);
  // The 128 bytes from 32 to 160 hold 32 channel entries of 4 bytes each, the size SmallRecords
  // checks.
  EXPECT_EQ(offsetof(kvda_slot_t, ranges), 160u);
  // Only the two trailing pointers depend on the build: ranges at 160 puts calibration at 168 with
  // 8-byte pointers, at 164 with 4-byte ones.
  EXPECT_EQ(offsetof(kvda_slot_t, calibration), sizeof(void *) == 8 ? 168u : 164u);
  EXPECT_EQ(sizeof(kvda_slot_t), sizeof(void *) == 8 ? 176u : 168u);
  // Eight records: 8 * 176 = 1408, or 8 * 168 = 1344.
  EXPECT_EQ(sizeof kvdcfg, sizeof(void *) == 8 ? 1408u : 1344u);
}

TEST(Layout, SmallRecords) {
  EXPECT_EQ(sizeof(kvda_channel_t), 4u);
  EXPECT_EQ(offsetof(kvda_channel_t, aux), 1u);
  EXPECT_EQ(sizeof(kvda_range_t), 12u);
  EXPECT_EQ(offsetof(kvda_range_t, tag), 8u);
  EXPECT_EQ(offsetof(kvda_range_t, exponent), 10u);
  // The EEPROM image uses the same 8-byte stride, scale first and offset 4 bytes later.
  EXPECT_EQ(sizeof(kvda_calibration_t), 8u);
  EXPECT_EQ(offsetof(kvda_calibration_t, offset), 4u);
}

TEST(Layout, StatisticsRecordFollowsThePlatformLong) {
  // sizeof does not evaluate its operand, so the null pointer is never dereferenced.
  EXPECT_EQ(sizeof(((kvda_stats_t *)nullptr)->packets), sizeof(long));
  EXPECT_EQ(offsetof(kvda_stats_t, lost_packets), sizeof(long));
  // With an 8-byte long status4 sits at 28, with the 4-byte long of Windows at 24.
  EXPECT_EQ(offsetof(kvda_stats_t, status4), sizeof(long) + 20);
}

TEST(Layout, DataObjectsAtLoad) {
  EXPECT_STREQ(kvda_version, "3.3");
  EXPECT_EQ(kvda_message[0], '\0');
  // Static storage is zeroed first, padding included, which matters because memcmp compares
  // padding too.
  static const kvda_slot_t empty{};
  for (const kvda_slot_t &slot : kvdcfg)
    EXPECT_EQ(std::memcmp(&slot, &empty, sizeof slot), 0);
#if KVDA_LINUX_ONLY
  EXPECT_EQ(kvda_debug, 0);
  EXPECT_EQ(kvda_service_mode, 0);
#endif
}

}  // namespace
