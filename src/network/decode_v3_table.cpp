// Building the version-3 decode table when a stream is taken up, and deriving from it the lane
// list, the per-frame word bases, the SIMD multipliers and the decoder to use, so decoding a
// packet only looks up.
#include "network/decode_v3.h"

namespace kvda::net {

int build_table(V3Table &table, std::uint16_t slot_mask, const kvda_slot_t records[8]) {
  int k = 0;
  for (int s = 0; s < kMaxStreamSlots; ++s) {
    table.flags[s] &= static_cast<std::uint8_t>(~kSlotActive);
    if ((slot_mask & (1u << s)) == 0) continue;
    ++k;
    const kvda_slot_t &r = records[s];
    std::uint8_t f = 0;
    if ((r.flags & KVDA_FLAG_DECIMATED) != 0) f |= kSlotDecimated;
    if (r.type != 0) f |= kSlotActive;
    if (r.adc_bits == 18) f |= kSlot18Bit;
    table.flags[s] = f;
    table.chmask[s] = static_cast<std::uint8_t>(r.num_channels - 1);
  }
  finish_table(table);
  return k;
}

void finish_table(V3Table &t) {
  t.lanes = 0;
  t.data_words = 0;
  t.decimated = false;
  t.odd_lanes = 0;
  for (int j = 0; j < kMaxStreamSlots; ++j) {
    t.slot[j] = 0;
    t.lane_flags[j] = 0;
    t.odd_lane[j] = 0;
    t.code_mul[j] = 0;
    t.ext_low_half[j] = 0;
    t.ext_mul[j] = 0;
    t.ext_div[j] = 0;
    for (int f = 0; f < kFramesPerPacket; ++f) {
      t.base[f][j] = 0;
      t.base_hi[f][j] = 0;
    }
  }

  for (int s = 0; s < kMaxStreamSlots; ++s) {
    const std::uint8_t flags = t.flags[s];
    if ((flags & kSlotActive) == 0) continue;
    const int j = t.lanes++;
    const bool dec = (flags & kSlotDecimated) != 0;
    const bool bits18 = (flags & kSlot18Bit) != 0;
    t.slot[j] = static_cast<std::uint8_t>(s);
    t.lane_flags[j] = flags;
    t.data_words += dec ? kFramesPerPacket / 2 : kFramesPerPacket;
    if (dec) {
      t.decimated = true;
    } else {
      t.odd_lane[t.odd_lanes++] = static_cast<std::uint8_t>(j);
    }
    // The channel field has five bits; the mask keeps a record with an impossible channel count
    // from spilling into the slot bits (for valid counts it changes nothing).
    const std::uint32_t chmask = t.chmask[s] & 0x1Fu;
    for (int f = 0; f < kFramesPerPacket; ++f) {
      const std::uint32_t c =
          dec ? static_cast<std::uint32_t>(f) >> 1 : static_cast<std::uint32_t>(f);
      t.base[f][j] = static_cast<std::uint32_t>(s) << 29 | (c & chmask) << 24;
      t.base_hi[f][j] = static_cast<std::uint16_t>(t.base[f][j] >> 16);
    }
    // SSE2 decoder: the 18-bit code is (v << 2 | e), the 16-bit code (v | e >> 2) with e the slot's
    // three extension bits. v * code_mul gives the shifted sample (high half by a high multiply).
    // The extension half-word is used as loaded, bytes unswapped, which moves nibble n to n ^ 2;
    // times ext_mul that nibble reaches the top of 16 bits, and the high multiply by ext_div
    // shifts it down again: three bits for 18-bit, only the third bit otherwise.
    const int nibble = (s & 3) ^ 2;
    t.code_mul[j] = bits18 ? 4 : 1;
    t.ext_low_half[j] = s < 4 ? 0xFFFF : 0;
    t.ext_mul[j] = static_cast<std::uint16_t>(1u << (13 - 4 * nibble));
    t.ext_div[j] = bits18 ? 8 : 2;
  }

#if defined(KVDA_HAVE_AVX2_DECODER)
  t.avx2 = !t.decimated && t.lanes > 0 && cpu_has_avx2();
#else
  t.avx2 = false;
#endif

  int n = 0;
  for (int f = 0; f < kFramesPerPacket; ++f) {
    for (int j = 0; j < t.lanes; ++j) {
      if ((f & 1) != 0 && (t.lane_flags[j] & kSlotDecimated) != 0) continue;
      t.zero_words[n++] = t.base[f][j];
    }
  }
  for (; n < kFramesPerPacket * kMaxStreamSlots; ++n) {
    t.zero_words[n] = 0;
  }
}

}  // namespace kvda::net
