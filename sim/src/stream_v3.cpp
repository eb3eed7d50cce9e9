// Version-3 packets: 8-byte sequence number, slot-mask word, then 64 frames of one sample word
// per carried slot plus the two extension words (18-bit low bits, external-sync level).
#include "stream_format.h"
#include "wire.h"

namespace kvda::sim {

bool ext_sync_high(const Faults &f, int frame_in_packet, uint64_t frame) {
  if (f.ext_sync_period != 0) return frame % f.ext_sync_period < f.ext_sync_high;
  return frame_in_packet >= f.ext_sync_from && frame_in_packet < f.ext_sync_to;
}

size_t encode_v3_packet(const V3Layout &layout, const std::array<SlotPlan, 8> &slots,
                        const Faults &faults, uint64_t sequence, uint64_t first_frame, int divisor,
                        uint8_t *out) {
  wire::put_be64(out, sequence);
  wire::put_be16(out + 8, static_cast<uint16_t>(layout.mask & 0xFF));
  uint8_t *p = out + 10;
  const double frame_time = divisor / kBaseClock;
  for (int f = 0; f < kFramesPerPacket; ++f) {
    const uint64_t frame = first_frame + static_cast<uint64_t>(f);
    uint32_t x = ext_sync_high(faults, f, frame) ? 0x8000u : 0u;
    for (int s = 0; s < 8; ++s) {
      if (!(layout.mask & (1u << s))) continue;
      const SlotPlan &sp = slots[s];
      const bool dec = (layout.decimated & (1u << s)) != 0;
      // A decimated slot holds its sample over two frames and steps its channel every second.
      const uint64_t sample_frame = dec ? (frame & ~1ull) : frame;
      const uint64_t step = dec ? frame / 2 : frame;
      // Channel counts are powers of two.
      const uint64_t n = static_cast<uint64_t>(sp.num_channels > 0 ? sp.num_channels : 1);
      const int c = static_cast<int>(step & (n - 1));
      uint32_t code = sp.present ? sample_code(sp, c, sample_frame, sample_frame * frame_time) : 0;
      uint16_t word;
      if (sp.adc_bits == 18) {
        word = static_cast<uint16_t>(code >> 2);
        x |= (code & 3u) << (4 * s);
      } else {
        word = static_cast<uint16_t>(code);
      }
      wire::put_be16(p, word);
      p += 2;
    }
    wire::put_be16(p, static_cast<uint16_t>(x));
    wire::put_be16(p + 2, static_cast<uint16_t>(x >> 16));
    p += 4;
  }
  return static_cast<size_t>(p - out);
}

size_t encode_v3_status(uint64_t sequence, uint16_t mask, const std::array<uint16_t, 4> &counters,
                        uint8_t *out) {
  wire::put_be64(out, sequence);
  wire::put_be16(out + 8, static_cast<uint16_t>(0x8000u | (mask & 0xFF)));
  for (int i = 0; i < 4; ++i)
    wire::put_be16(out + 10 + 2 * i, counters[i]);
  return kV3StatusPacket;
}

}  // namespace kvda::sim
