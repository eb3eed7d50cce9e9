// Calibration images made for modules whose EEPROM is blank: the pairs derived from the range
// tables (with the model-85 adjustments), their copies to every channel and to a second table,
// and the header taken from the record.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kvda_ctrl/ctrl_ops.h"

using namespace kvda::ctrl;

namespace {

// A record as discovery builds it for (type, variant).
kvda_slot_t record_for(int type, int variant, const char *serial) {
  const model_entry *m = find_model(type, variant);
  EXPECT_NE(m, nullptr);
  kvda_slot_t rec = *m->default_cfg;
  rec.type = static_cast<std::uint8_t>(type);
  rec.variant = static_cast<std::uint8_t>(variant);
  rec.num_ranges = m->num_ranges;
  rec.max_channels = m->max_channels;
  // Several types share one default record, so the count may exceed the module's own: type 31
  // starts with 16 channels in use but has only one.
  if (rec.num_channels > rec.max_channels) rec.num_channels = rec.max_channels;
  rec.flags = m->flags;
  rec.ranges = m->ranges;
  // The field's last byte is left as the default record has it; strncpy zero-fills what the text
  // does not reach before that.
  std::strncpy(rec.serial, serial, sizeof rec.serial - 1);
  return rec;
}

float float_at(const std::vector<std::uint8_t> &image, std::size_t at) {
  // Lowest byte first. The top byte is widened to unsigned before the shift, because 0x80 or more
  // would reach the sign bit of an int: -10.0f is stored as 00 00 20 C1.
  const std::uint32_t bits = image[at] | image[at + 1] << 8 | image[at + 2] << 16 |
                             static_cast<std::uint32_t>(image[at + 3]) << 24;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::vector<std::uint8_t> blank_image(const kvda_slot_t &rec) {
  // The 0xEE fill keeps a byte left unwritten from passing for a zero.
  std::vector<std::uint8_t> image(eeprom_image_size(rec), 0xEE);
  make_blank_image(rec, image.data());
  return image;
}

// The scale is the range's span over the number of codes, 65536 for 16 bits or 262144 for 18; the
// offset is the value at code 0.
struct PairCase {
  int type, variant, range;
  float scale, offset;
};

class BlankPairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(BlankPairs, MatchTheRangeInEveryChannel) {
  const PairCase &c = GetParam();
  const kvda_slot_t rec = record_for(c.type, c.variant, "X");
  const std::vector<std::uint8_t> image = blank_image(rec);
  for (int ch = 0; ch < rec.max_channels; ++ch) {
    // Pairs of two 4-byte floats follow the 16-byte header, with the range varying fastest:
    // channel 1, range 3 of a four-range model starts at 16 + 8 * 7 = 72.
    const std::size_t at = 16 + 8 * (ch * rec.num_ranges + c.range);
    EXPECT_EQ(float_at(image, at), c.scale) << "channel " << ch;
    EXPECT_EQ(float_at(image, at + 4), c.offset) << "channel " << ch;
  }
}

// Type 85 departs from its range table: variant 0 narrows 20 to 19.98 but keeps 35.713196, while
// variant 1 multiplies both by 1.25, giving 25 and 44.641495.
INSTANTIATE_TEST_SUITE_P(All, BlankPairs,
                         ::testing::Values(PairCase{10, 0, 0, 20.0f / 65536, -10.0f},
                                           PairCase{10, 0, 3, 0.3125f / 65536, -0.15625f},
                                           PairCase{10, 1, 0, 20.48f / 65536, -10.24f},
                                           PairCase{17, 0, 0, 20.48f / 262144, -10.24f},
                                           PairCase{17, 0, 1, 10.24f / 262144, -5.12f},
                                           PairCase{85, 0, 0, 71.426392f / 65536, -35.713196f},
                                           PairCase{85, 0, 1, 39.96f / 65536, -19.98f},
                                           PairCase{85, 1, 0, 89.28299f / 65536, -44.641495f},
                                           PairCase{85, 1, 1, 50.0f / 65536, -25.0f},
                                           PairCase{34, 0, 0, 5.0f / 65536, -1.666f},
                                           PairCase{31, 0, 0, 20.48f / 65536, -10.24f}));

TEST(BlankImage, HeaderIsTheRecordsFirstSixteenBytes) {
  const kvda_slot_t rec = record_for(10, 2, "SN-12345");
  const std::vector<std::uint8_t> image = blank_image(rec);
  EXPECT_EQ(image[0], 10);
  EXPECT_EQ(image[1], 2);
  EXPECT_EQ(std::memcmp(image.data() + 2, "SN-12345\0\0\0\0\0\0", 14), 0);
}

TEST(BlankImage, TwoTableModelGetsAByteCopyOfTheFirstTable) {
  const kvda_slot_t rec = record_for(15, 0, "T15");
  const std::vector<std::uint8_t> image = blank_image(rec);
  ASSERT_EQ(image.size(), 2064u);
  const std::size_t table = 8 * 4 * 32;
  EXPECT_EQ(std::memcmp(image.data() + 16, image.data() + 16 + table, table), 0);
  // Offset of the last pair, channel 31 and range 3, in the second table: byte 2060, the image's
  // final float.
  EXPECT_EQ(float_at(image, 16 + table + 8 * (31 * 4 + 3) + 4), -0.16f);
}

TEST(BlankImage, SingleTableModelWritesExactlyItsImage) {
  // One byte past the image must stay untouched.
  const kvda_slot_t rec = record_for(34, 0, "T34");
  std::vector<std::uint8_t> image(eeprom_image_size(rec) + 1, 0xEE);
  make_blank_image(rec, image.data());
  EXPECT_EQ(image.back(), 0xEE);
  // The image is 208 bytes, so its last float starts at 204: the low limit of range 5, for channel
  // 3.
  EXPECT_EQ(float_at(image, image.size() - 1 - 4), -0.0520625f);
}

}  // namespace
