// The simulator's own pieces on their own: model table and image sizes, range-table pairs,
// slot-block decoding for each channel-word layout, and the two stream encoders.
#include <gtest/gtest.h>

#include "kvda/sim/models.h"
#include "sim_client.h"
#include "slot_decode.h"
#include "stream_format.h"

namespace kvda::sim {
namespace {

// Checks the simulator's building blocks by direct calls, without a rack or a socket. A model
// found by type and variant supplies the image size, the calibration pairs and the default channel
// setup, which a 32-word slot block then updates in place. For the encoders, constant_plan gives
// each channel its own code, so the output shows which channel landed in which frame. The encoded
// bytes are read back with the test client's own byte readers rather than with simulator code.
TEST(ModelTable, ImageSizesOfEveryModel) {
  struct Case {
    uint8_t type, variant;
    size_t size;
  };
  for (Case k :
       {Case{10, 0, 1040}, Case{10, 1, 1040}, Case{10, 2, 1040}, Case{10, 3, 2064},
        Case{15, 0, 2064}, Case{11, 0, 272}, Case{12, 0, 272}, Case{17, 0, 272}, Case{16, 0, 144},
        Case{31, 0, 24}, Case{34, 0, 208}, Case{85, 0, 656}, Case{85, 1, 656}}) {
    const ModelInfo *m = find_model(k.type, k.variant);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(image_size(*m), k.size) << int(k.type) << "/" << int(k.variant);
  }
  // An unlisted type gives a null pointer. The other tests here dereference the result at once, so
  // they must name types that are in the table.
  EXPECT_EQ(find_model(0, 0), nullptr);
  EXPECT_EQ(find_model(255, 0), nullptr);
  EXPECT_EQ(find_model(13, 0), nullptr);
}

TEST(ModelTable, RangeTablePairsWithoutDeviations) {
  struct Case {
    uint8_t type, variant;
    int range;
    float scale, offset;
  };
  for (Case k :
       {Case{10, 0, 0, 20.0f / 65536, -10.0f}, Case{10, 1, 0, 20.48f / 65536, -10.24f},
        Case{17, 0, 0, 20.48f / 262144, -10.24f}, Case{85, 0, 0, 71.426392f / 65536, -35.713196f},
        Case{85, 0, 1, 39.96f / 65536, -19.98f}, Case{85, 1, 0, 89.28299f / 65536, -44.641495f},
        Case{85, 1, 1, 50.0f / 65536, -25.0f}}) {
    const ModelInfo *m = find_model(k.type, k.variant);
    const std::vector<float> p = range_table_pairs(*m, k.variant, false);
    for (int c = 0; c < m->max_channels; ++c) {
      // Pairs lie flat with the range running fastest, then the channel, and two floats per pair.
      // With 4 ranges, channel 3 and range 1 would be pair 13: scale at 26, offset at 27.
      const size_t i = 2 * (static_cast<size_t>(c) * m->num_ranges + k.range);
      // The scale gets a relative tolerance because it is itself tiny: 20 / 65536 is about 0.0003,
      // and a fixed 1e-4 would let an error of a third pass.
      EXPECT_NEAR(p[i], k.scale, k.scale * 1e-5) << int(k.type) << " c" << c;
      EXPECT_NEAR(p[i + 1], k.offset, 1e-4) << int(k.type) << " c" << c;
    }
  }
}

TEST(ModelTable, CalibratedPairsDifferPerChannelAndTable) {
  const ModelInfo *m = find_model(15, 0);
  const std::vector<float> p = range_table_pairs(*m, 0, true);
  // Two floats per pair and two whole tables one after the other, so the second table starts at 2
  // * pairs_per_table.
  ASSERT_EQ(p.size(), 2 * pairs_per_table(*m) * 2);
  EXPECT_NE(p[0], p[2 * m->num_ranges]) << "channel 0 vs 1";
  EXPECT_NE(p[1], p[2 * pairs_per_table(*m) + 1]) << "first vs second table";
}

// Builds a block that steps through n channels from first and wraps, with the same option bits in
// each word. cycle(16, 4, 1 << 5) gives 0x24 to 0x2F, then 0x20. The bits are ORed in, so they
// must not overlap the channel number.
std::array<uint16_t, 32> cycle(int n, int first, uint16_t bits) {
  std::array<uint16_t, 32> w{};
  for (int i = 0; i < 32; ++i)
    w[i] = static_cast<uint16_t>(bits | ((first + i) % n));
  return w;
}

TEST(SlotDecode, ChannelCountsRangesAndPotentiometers) {
  ChannelSetup s10 = default_setup(*find_model(10, 0));
  EXPECT_EQ(s10.num_channels, 16);
  decode_slot_block(*find_model(10, 0), cycle(32, 3, 0x20 | 2 << 6), &s10);
  EXPECT_EQ(s10.num_channels, 32);
  EXPECT_EQ(s10.range[31], 2);

  ChannelSetup s17 = default_setup(*find_model(17, 0));
  decode_slot_block(*find_model(17, 0), cycle(16, 4, 1 << 5), &s17);  // 0x0024, 0x0025 ...
  EXPECT_EQ(s17.num_channels, 16);
  EXPECT_EQ(s17.range[0], 1);

  ChannelSetup s34 = default_setup(*find_model(34, 0));
  std::array<uint16_t, 32> w34{};
  // Read with the expectations below, the low hex digit names the channel and the next one its
  // range. The fourth channel is coded 4, not 3, so 0x4034 sets range 3 on channel 3.
  const uint16_t seq34[4] = {0x4011, 0x4022, 0x4034, 0x4000};
  for (int i = 0; i < 32; ++i)
    w34[i] = seq34[i % 4];
  decode_slot_block(*find_model(34, 0), w34, &s34);
  EXPECT_EQ(s34.num_channels, 4);
  EXPECT_EQ(s34.range[0], 0);
  EXPECT_EQ(s34.range[1], 1);
  EXPECT_EQ(s34.range[2], 2);
  EXPECT_EQ(s34.range[3], 3);

  ChannelSetup s85 = default_setup(*find_model(85, 1));
  EXPECT_EQ(s85.aux[5], 127);
  std::array<uint16_t, 32> w85{};
  for (int i = 0; i < 32; ++i) {
    const int c = (3 + i) % 16;
    // Potentiometer from bit 8, range from bit 5, channel in the low bits: channel 7 becomes 107
    // << 8 | 0x40 | 7 = 0x6B47. The values differ from the default of 127, so a word that was not
    // decoded would show.
    w85[i] = static_cast<uint16_t>((100 + c) << 8 | 2 << 5 | c);
  }
  decode_slot_block(*find_model(85, 1), w85, &s85);
  EXPECT_EQ(s85.num_channels, 16);
  EXPECT_EQ(s85.aux[7], 107);
  EXPECT_EQ(s85.range[7], 2);

  // Interleaved model 10b with 16 active channels writes only even indices.
  ChannelSetup s10b = default_setup(*find_model(10, 2));
  std::array<uint16_t, 32> wi{};
  for (int i = 0; i < 32; ++i)
    wi[i] = static_cast<uint16_t>(2 * ((3 + i) % 16));
  decode_slot_block(*find_model(10, 2), wi, &s10b);
  // The highest index written is 30, yet the count must be 16: it can't be derived from the
  // highest index alone.
  EXPECT_EQ(s10b.num_channels, 16);

  ChannelSetup s16 = default_setup(*find_model(16, 0));
  decode_slot_block(*find_model(16, 0), cycle(2, 1, 3 << 6), &s16);
  EXPECT_EQ(s16.num_channels, 2);
  EXPECT_EQ(s16.range[1], 3);
}

// Makes channel c convert to code_base + c: the signal is constant and inv_scale is 1. All 32
// channels are filled even when fewer are active, so stepping past the active count would show up
// as a wrong code.
SlotPlan constant_plan(int channels, int bits, uint32_t code_base) {
  SlotPlan p;
  p.present = true;
  p.adc_bits = bits;
  p.max_code = (1u << bits) - 1;
  p.num_channels = channels;
  for (int c = 0; c < 32; ++c) {
    p.channel[c].signal = Signal{Signal::constant, 0, 0, static_cast<double>(code_base + c)};
    p.channel[c].inv_scale = 1.0;
  }
  return p;
}

TEST(Encoders, VersionThreePacketLayout) {
  std::array<SlotPlan, 8> slots{};
  slots[2] = constant_plan(4, 16, 100);
  slots[5] = constant_plan(2, 18, 0x10001);
  Faults f;
  uint8_t buf[kMaxV3Packet];
  const size_t n = encode_v3_packet(V3Layout{0x24, 0}, slots, f, 0x0102030405060708ull, 0, 48, buf);
  // 10 header bytes, then 64 frames of 4 words: two slots plus two extension words, 522 bytes in
  // total.
  ASSERT_EQ(n, 10u + 128u * 4);
  EXPECT_EQ(simtest::rd_be64(buf), 0x0102030405060708ull);
  EXPECT_EQ(simtest::rd_be16(buf + 8), 0x24);
  const uint8_t *fr = buf + 10;
  for (int frame = 0; frame < 64; ++frame) {
    const uint8_t *w = fr + 8 * frame;
    EXPECT_EQ(simtest::rd_be16(w), 100 + frame % 4);
    const uint32_t code = 0x10001u + frame % 2;
    // The slot word holds the upper 16 of the 18 bits. Code 0x10001 gives 0x4000 here and leaves 1
    // for the extension bits.
    EXPECT_EQ(simtest::rd_be16(w + 2), code >> 2);
    // The low half comes first, although the bytes within each word are big-endian.
    const uint32_t x = simtest::rd_be16(w + 4) | static_cast<uint32_t>(simtest::rd_be16(w + 6))
                                                     << 16;
    // Slot 5 has its bits at 4 * 5 = 20, placed by slot number and not by its order in the packet.
    // Comparing the whole value also proves that the other bits are zero.
    EXPECT_EQ(x, (code & 3) << 20);
  }
  uint8_t st[kV3StatusPacket];
  ASSERT_EQ(encode_v3_status(9, 0x24, {1, 2, 3, 4}, st), 18u);
  EXPECT_EQ(simtest::rd_be16(st + 8), 0x8024);
  EXPECT_EQ(simtest::rd_be16(st + 16), 4);
}

TEST(Encoders, VersionTwoFrames) {
  std::array<SlotPlan, 8> slots{};
  slots[0] = constant_plan(8, 16, 0xFFF8);  // codes 0xFFF8 + c: channel 7's 0xFFFF is clamped
  uint8_t buf[kMaxV2Datagram];
  const size_t n = encode_v2_frames(slots, 2037, 3, 192, buf);
  ASSERT_EQ(n, 60u);
  // 2037 << 5 | 21 is 0xFEB5. Even counter 2038 with channel 31 gives 0xFEDF, so a header can't
  // equal the end marker 0xFFFF.
  EXPECT_EQ(simtest::rd_le16(buf), 2037 << 5 | (2037 % 32));
  EXPECT_EQ(simtest::rd_le16(buf + 2), 0xFFF8 + 2037 % 8);
  EXPECT_EQ(simtest::rd_le16(buf + 18), 0xFFFF);
  EXPECT_EQ(simtest::rd_le16(buf + 20), 2038 << 5 | (2038 % 32));
  // The counter restarts after 2038, but the channel bits follow the absolute frame number: 2039 %
  // 32 = 23.
  EXPECT_EQ(simtest::rd_le16(buf + 40), 0 << 5 | (2039 % 32));
  EXPECT_EQ(simtest::rd_le16(buf + 42), 0xFFFE) << "code 0xFFFF clamped";
}

}  // namespace
}  // namespace kvda::sim
