// The slot register frame built from a record: the channel word of every model family, the
// first channel offset, interleaved order, the wrap through the active channels, and the byte
// layout of the 65-byte frame.
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvda.h"
#include "kvda_ctrl/slot_frame.h"
#include "support/frame_words.h"

namespace {

using kvda::ctrl::build_slot_frame;
using kvda::ctrl::kSlotFrameSize;
namespace frame_words = kvda::test::frame_words;

// Every row pairs slot settings with the channel words they must produce. A row becomes a slot
// record, the builder turns that into a 65-byte frame, and all 32 words are read back and compared
// with the row's short repeating period. A separate test looks at raw bytes at both ends of the
// frame and at the byte just past it.
struct FrameCase {
  const char *name;
  std::uint8_t type;
  std::uint16_t flags;
  std::uint8_t num_channels;
  std::uint8_t range_all;                   // range of every channel entry ...
  std::vector<std::pair<int, int>> ranges;  // ... except these (channel, range)
  std::uint8_t aux_all;                     // aux of every channel entry ...
  std::vector<std::pair<int, int>> aux;     // ... except these (channel, aux)
  std::vector<std::uint16_t> period;        // words 0 .. p-1; word i is period[i % p]
};

// Uniform values go in first and the listed exceptions overwrite them, so the loops cannot be
// swapped. An exception may name an entry beyond num_channels.
kvda_slot_t record_for(const FrameCase &c) {
  kvda_slot_t rec{};
  rec.type = c.type;
  rec.flags = c.flags;
  rec.num_channels = c.num_channels;
  rec.max_channels = 32;
  for (auto &ch : rec.channel) {
    ch.range = c.range_all;
    ch.aux = c.aux_all;
  }
  for (const auto &[channel, range] : c.ranges)
    rec.channel[channel].range = std::uint8_t(range);
  for (const auto &[channel, aux] : c.aux)
    rec.channel[channel].aux = std::uint8_t(aux);
  return rec;
}

// Byte 0 is the slot number, so word i sits at bytes 1 + 2i and 2 + 2i; word 31 ends at byte 64,
// the last one.
std::uint16_t word_at(const std::uint8_t *frame, int i) {
  return static_cast<std::uint16_t>(frame[1 + 2 * i] << 8 | frame[2 + 2 * i]);
}

// In Model10RangesInBitsSix word 0 is for channel 1: range 2 shifted left by six is 0x80, plus the
// channel gives 0x81. Channel 0 follows with range 3 as 0xC0, and aux 9 leaves no trace. In the
// interleaved row with 16 channels word 0 is for channel 3, entry 6; word 5 is for channel 8,
// entry 16, whose range 1 gives 0x40 + 0x10 = 0x50.
const FrameCase kCases[] = {
    {"Model10Sixteen", 10, 0x00, 16, 0, {}, 0, {}, frame_words::kModel10Sixteen},
    {"Model10ThirtyTwoSetsHighBit", 10, 0x00, 32, 0, {}, 0, {}, frame_words::kModel10ThirtyTwo},
    {"Model10RangesInBitsSix", 10, 0x11, 2, 3, {{1, 2}}, 9, {}, {0x0081, 0x00C0}},
    {"Model17ClassTwoStartsAtFour", 17, 0x92, 16, 1, {}, 0, {}, frame_words::kModel17RangeOne},
    {"Model34RangeCodes",
     34,
     0x11,
     4,
     0,
     {{1, 1}, {2, 2}, {3, 3}},
     0,
     {},
     frame_words::kModel34RangeCodes},
    {"Model34UpperRangeCodes",
     34,
     0x11,
     4,
     0,
     {{0, 5}, {1, 4}},
     0,
     {},
     {0x4016, 0x4020, 0x4030, 0x4007}},
    {"Model85AuxPerChannel", 85, 0x11, 16, 2, {}, 127, {}, frame_words::kModel85RangeTwo},
    {"Model85DistinctAux",
     85,
     0x11,
     4,
     1,
     {},
     0,
     {{0, 0x10}, {1, 0x11}, {2, 0x12}, {3, 0x13}},
     {0x1323, 0x1020, 0x1121, 0x1222}},
    {"InterleavedThirtyTwo", 10, 0x51, 32, 0, {}, 0, {}, frame_words::kInterleavedThirtyTwo},
    // With 16 active channels channel 8 maps to entry 16, beyond num_channels: its range is used.
    {"InterleavedSixteenUsesEntriesBeyondActive",
     11,
     0x51,
     16,
     0,
     {{16, 1}, {8, 3}},
     0,
     {},
     {0x0006, 0x00C8, 0x000A, 0x000C, 0x000E, 0x0050, 0x0012, 0x0014, 0x0016, 0x0018, 0x001A,
      0x001C, 0x001E, 0x0000, 0x0002, 0x0004}},
    {"Model12OptionFromChannelZero",
     12,
     0x00,
     8,
     1,
     {},
     7,
     {{0, 5}},
     frame_words::kModel12OptionFive},
    {"Model16OptionFromChannelZero",
     16,
     0x11,
     4,
     0,
     {{0, 2}, {2, 1}, {3, 3}},
     1,
     {{0, 3}},
     {0x00CF, 0x008C, 0x000D, 0x004E}},
    {"Model31OptionFromChannelZero", 31, 0x51, 1, 0, {}, 0, {{0, 0x15}}, {0x0015}},
};

class SlotFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(SlotFrame, WordsRepeatThroughTheActiveChannels) {
  const FrameCase &c = GetParam();
  const kvda_slot_t rec = record_for(c);
  std::uint8_t frame[kSlotFrameSize];
  build_slot_frame(rec, 6, frame);
  EXPECT_EQ(frame[0], 6);
  for (int i = 0; i < 32; ++i) {
    // The period must not be empty, as the remainder would then divide by zero.
    EXPECT_EQ(word_at(frame, i), c.period[i % c.period.size()]) << "word " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, SlotFrame, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FrameCase> &info) {
                           // gtest needs these names to be unique and made of letters, digits and
                           // underscores.
                           return std::string(info.param.name);
                         });

TEST(SlotFrameBytes, SlotNumberThenHighByteFirst) {
  FrameCase c{"", 85, 0x11, 16, 2, {}, 127, {}, {}};
  const kvda_slot_t rec = record_for(c);
  std::uint8_t frame[kSlotFrameSize + 1];
  frame[kSlotFrameSize] = 0xA5;  // the builder writes exactly 65 bytes
  build_slot_frame(rec, 7, frame);
  EXPECT_EQ(frame[0], 7);
  // Aux 127 fills the high byte; range 2 gives 0x40 and the first channel, 3, completes 0x43.
  EXPECT_EQ(frame[1], 0x7F);
  EXPECT_EQ(frame[2], 0x43);
  // Word 31 belongs to channel (3 + 31) mod 16 = 2, hence 0x42 in the low byte.
  EXPECT_EQ(frame[63], 0x7F);
  EXPECT_EQ(frame[64], 0x42);
  EXPECT_EQ(frame[kSlotFrameSize], 0xA5);
}

}  // namespace
