// The portable frame decoder: one data word per lane and frame, built from the frame's big-endian
// sample word and extension value. Every target has it; tests hold the SSE2 decoder to it.
#include "network/decode_v3.h"

namespace kvda::net {

std::uint32_t *decode_frames_scalar(const std::uint8_t *body, int K, const V3Table &table,
                                    int *level_state, std::uint32_t *out) {
  const int stride = 2 * (K + 2);
  const int lanes = table.lanes;
  int state = *level_state;
  const std::uint8_t *p = body;
  for (int f = 0; f < kFramesPerPacket; ++f, p += stride) {
    const std::uint8_t *x = p + 2 * K;
    const int level = frame_level(x);
    if (level != state) {
      // The first level ever seen only sets the state.
      if (state >= 0) {
        out[0] = kMarkerWord;
        out[1] = level != 0 ? kExtHighPayload : kExtLowPayload;
        out += 2;
      }
      state = level;
    }
    const std::uint32_t ext = be16_at(x) | be16_at(x + 2) << 16;
    const bool odd = (f & 1) != 0;
    for (int j = 0; j < lanes; ++j) {
      const std::uint8_t flags = table.lane_flags[j];
      if (odd && (flags & kSlotDecimated) != 0) continue;  // its word carries no sample
      // The extension bits are taken with mask 7: the third one lands on bit 0 of the sample.
      std::uint32_t code = be16_at(p + 2 * j) << 2 | (ext >> (4 * table.slot[j]) & 7);
      if ((flags & kSlot18Bit) == 0) code >>= 2;
      *out++ = table.base[f][j] | code;
    }
  }
  *level_state = state;
  return out;
}

}  // namespace kvda::net
