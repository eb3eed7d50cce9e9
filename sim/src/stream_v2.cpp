// Version-2 word stream: frames of a header (counter << 5 | channel), eight little-endian slot
// words and the end marker 0xFFFF; a slot word is never 0xFFFF.
#include "stream_format.h"
#include "wire.h"

namespace kvda::sim {

size_t encode_v2_frames(const std::array<SlotPlan, 8> &slots, uint64_t first_frame, int frames,
                        int divisor, uint8_t *out) {
  uint8_t *p = out;
  const double frame_time = divisor / kBaseClock;
  for (int i = 0; i < frames; ++i) {
    const uint64_t frame = first_frame + static_cast<uint64_t>(i);
    const unsigned counter = static_cast<unsigned>(frame % kV2CounterWrap);
    const unsigned channel = static_cast<unsigned>(frame % 32);
    wire::put_le16(p, static_cast<uint16_t>(counter << 5 | channel));
    p += 2;
    for (int s = 0; s < 8; ++s) {
      const SlotPlan &sp = slots[s];
      uint32_t code = 0;
      if (sp.present) {
        const uint64_t n = static_cast<uint64_t>(sp.num_channels > 0 ? sp.num_channels : 1);
        code = sample_code(sp, static_cast<int>(frame & (n - 1)), frame, frame * frame_time);
        if (sp.adc_bits == 18) code >>= 2;
        if (code > 0xFFFE) code = 0xFFFE;
      }
      wire::put_le16(p, static_cast<uint16_t>(code));
      p += 2;
    }
    wire::put_le16(p, 0xFFFF);
    p += 2;
  }
  return static_cast<size_t>(p - out);
}

}  // namespace kvda::sim
