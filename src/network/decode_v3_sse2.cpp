// The SSE2 frame decoder: all sample words of a frame at once, eight 16-bit lanes, one lane per
// active slot. The per-lane differences (18-bit or not, which extension bits) are multipliers
// from the decode table, since SSE2 has no per-lane shifts. Same words as the scalar decoder.
#include "network/decode_v3.h"
#include "network/decode_v3_simd.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <cstring>
#include <type_traits>

namespace kvda::net {

namespace {

using simd::kLevelBit;
using simd::level_change;
using simd::store_lanes;

inline __m128i swap_bytes16(__m128i v) {
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

inline __m128i load_lanes(const std::uint16_t *p) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
}

struct LaneConstants {
  __m128i code_mul, ext_low_half, ext_mul, ext_div;
};

// The data words of one frame, lanes 0-3 in w0 and 4-7 in w1 (only when Lanes > 4).
// SplitAtFour: lanes 0-3 are slots 0-3 (all four carried, or only slots below 4), so the halves
// of the extension value fall into place with one shuffle.
template <int Lanes, bool SplitAtFour>
inline void frame_words(const std::uint8_t *p, std::uint32_t ext_raw, const LaneConstants &c,
                        const std::uint16_t *base_hi, __m128i &w0, __m128i &w1) {
  // Sample words; lanes beyond the active ones read whatever follows and are never stored.
  const __m128i v = swap_bytes16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
  // Extension value, bytes as loaded: its low half in every lane whose slot is 0-3, its high
  // half elsewhere (the table's multipliers allow for the unswapped bytes).
  const __m128i halves = _mm_unpacklo_epi16(_mm_cvtsi32_si128(static_cast<int>(ext_raw)),
                                            _mm_cvtsi32_si128(static_cast<int>(ext_raw)));
  __m128i ext;
  if constexpr (SplitAtFour) {
    ext = _mm_shuffle_epi32(halves, 0x50);
  } else {
    ext = _mm_or_si128(_mm_and_si128(c.ext_low_half, _mm_shuffle_epi32(halves, 0x00)),
                       _mm_andnot_si128(c.ext_low_half, _mm_shuffle_epi32(halves, 0x55)));
  }
  const __m128i e = _mm_mulhi_epu16(_mm_mullo_epi16(ext, c.ext_mul), c.ext_div);
  // Codes of up to 18 bits: the low 16 bits, and the two above them with the slot and channel
  // bits, joined into 32-bit lanes.
  const __m128i lo = _mm_or_si128(_mm_mullo_epi16(v, c.code_mul), e);
  const __m128i hi = _mm_or_si128(_mm_mulhi_epu16(v, c.code_mul),
                                  _mm_load_si128(reinterpret_cast<const __m128i *>(base_hi)));
  w0 = _mm_unpacklo_epi16(lo, hi);
  if constexpr (Lanes > 4) w1 = _mm_unpackhi_epi16(lo, hi);
}

template <int Lanes>
inline std::uint32_t *store_frame(std::uint32_t *out, __m128i w0, __m128i w1) {
  if constexpr (Lanes > 4) {
    store_lanes<4>(out, w0);
    store_lanes<Lanes - 4>(out + 4, w1);
  } else {
    store_lanes<Lanes>(out, w0);
  }
  return out + Lanes;
}

// Lanes is the number of active slots, fixed per stream, so the stores are exact and unrolled.
// Frames go in pairs: only the odd one of a pair can lose decimated lanes.
template <int Lanes, bool SplitAtFour>
std::uint32_t *decode(const std::uint8_t *body, int K, const V3Table &table, int *level_state,
                      std::uint32_t *out) {
  const int stride = 2 * (K + 2);
  const LaneConstants c{load_lanes(table.code_mul), load_lanes(table.ext_low_half),
                        load_lanes(table.ext_mul), load_lanes(table.ext_div)};
  // Copied out of the table: the compiler cannot know that stores to `out` leave it alone.
  const bool decimated = table.decimated;
  const int odd_lanes = table.odd_lanes;
  std::uint8_t odd_lane[kMaxStreamSlots];
  std::memcpy(odd_lane, table.odd_lane, sizeof odd_lane);
  const std::uint16_t(*base_hi)[kMaxStreamSlots] = table.base_hi;

  // The level state as the bit appears in the loaded extension word: -1, 0 or kLevelBit.
  int state_bit = *level_state < 0 ? -1 : (*level_state != 0 ? static_cast<int>(kLevelBit) : 0);
  const std::uint8_t *p = body;
  __m128i w0 = _mm_setzero_si128(), w1 = _mm_setzero_si128();
  // One pair of frames; markers are looked for only when a level in the pair differs from the
  // state, which one test of both frames tells.
  auto pair = [&](int f, std::uint32_t x0, std::uint32_t x1, auto check) {
    if constexpr (decltype(check)::value) {
      if (static_cast<int>(x0 & kLevelBit) != state_bit) {
        out = level_change(x0 & kLevelBit, state_bit, out);
      }
    }
    frame_words<Lanes, SplitAtFour>(p, x0, c, base_hi[f], w0, w1);
    out = store_frame<Lanes>(out, w0, w1);
    if constexpr (decltype(check)::value) {
      if (static_cast<int>(x1 & kLevelBit) != state_bit) {
        out = level_change(x1 & kLevelBit, state_bit, out);
      }
    }
    frame_words<Lanes, SplitAtFour>(p + stride, x1, c, base_hi[f + 1], w0, w1);
    if (decimated) {
      // Odd frame: decimated lanes drop out, the others close up.
      alignas(16) std::uint32_t words[kMaxStreamSlots];
      _mm_store_si128(reinterpret_cast<__m128i *>(words), w0);
      _mm_store_si128(reinterpret_cast<__m128i *>(words + 4), w1);
      for (int i = 0; i < odd_lanes; ++i) {
        out[i] = words[odd_lane[i]];
      }
      out += odd_lanes;
    } else {
      out = store_frame<Lanes>(out, w0, w1);
    }
  };
  for (int f = 0; f < kFramesPerPacket; f += 2, p += 2 * stride) {
    std::uint32_t x0, x1;
    std::memcpy(&x0, p + 2 * K, sizeof x0);
    std::memcpy(&x1, p + stride + 2 * K, sizeof x1);
    // No level seen yet (state -1) always takes the careful way.
    const std::uint32_t st = static_cast<std::uint32_t>(state_bit);
    if (state_bit >= 0 && (((x0 ^ st) | (x1 ^ st)) & kLevelBit) == 0) {
      pair(f, x0, x1, std::false_type{});
    } else {
      pair(f, x0, x1, std::true_type{});
    }
  }
  *level_state = state_bit < 0 ? -1 : (state_bit != 0 ? 0x8000 : 0);
  return out;
}

}  // namespace

std::uint32_t *decode_frames_sse2(const std::uint8_t *body, int K, const V3Table &table,
                                  int *level_state, std::uint32_t *out) {
  return simd::for_lanes(
      table,
      [&](auto lanes, auto split) {
        return decode<decltype(lanes)::value, decltype(split)::value>(body, K, table, level_state,
                                                                      out);
      },
      body, K, level_state, out);
}

}  // namespace kvda::net

#endif
