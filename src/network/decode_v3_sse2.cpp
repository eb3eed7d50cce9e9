// The SSE2 frame decoder: all sample words of a frame at once, eight 16-bit lanes, one lane per
// active slot. The per-lane differences (18-bit or not, which extension bits) are multipliers
// from the decode table, since SSE2 has no per-lane shifts. Same words as the scalar decoder.
#include "network/decode_v3.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <cstring>

namespace kvda::net {

namespace {

inline __m128i swap_bytes16(__m128i v) {
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

inline __m128i load_lanes(const std::uint16_t *p) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
}

// Stores exactly N (0-4) 32-bit lanes of v at p, so nothing past a packet's words is touched.
template <int N>
inline void store_lanes(std::uint32_t *p, __m128i v) {
  if constexpr (N == 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
  } else if constexpr (N == 3) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
    p[2] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
  } else if constexpr (N == 2) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
  } else if constexpr (N == 1) {
    p[0] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  }
}

// Lanes is the number of active slots, fixed per stream, so the stores are exact and unrolled.
template <int Lanes>
std::uint32_t *decode(const std::uint8_t *body, int K, const V3Table &table, int *level_state,
                      std::uint32_t *out) {
  const int stride = 2 * (K + 2);
  const __m128i code_mul = load_lanes(table.code_mul);
  const __m128i ext_low_half = load_lanes(table.ext_low_half);
  const __m128i ext_mul = load_lanes(table.ext_mul);
  const __m128i ext_div = load_lanes(table.ext_div);
  // Copied out of the table: the compiler cannot know that stores to `out` leave it alone.
  const bool decimated = table.decimated;
  const int odd_lanes = table.odd_lanes;
  std::uint8_t odd_lane[kMaxStreamSlots];
  std::memcpy(odd_lane, table.odd_lane, sizeof odd_lane);
  const std::uint32_t(*base)[kMaxStreamSlots] = table.base;

  int state = *level_state;
  const std::uint8_t *p = body;
  for (int f = 0; f < kFramesPerPacket; ++f, p += stride) {
    const std::uint8_t *x = p + 2 * K;
    const int level = frame_level(x);
    if (level != state) {
      if (state >= 0) {
        out[0] = kMarkerWord;
        out[1] = level != 0 ? kExtHighPayload : kExtLowPayload;
        out += 2;
      }
      state = level;
    }

    // Sample words (lanes beyond the active ones read whatever follows; they are not stored).
    const __m128i v = swap_bytes16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    // Extension value: its low half in every lane whose slot is 0-3, its high half elsewhere.
    std::uint32_t ext_raw;
    std::memcpy(&ext_raw, x, sizeof ext_raw);
    const __m128i xv = swap_bytes16(_mm_cvtsi32_si128(static_cast<int>(ext_raw)));
    const __m128i halves = _mm_unpacklo_epi16(xv, xv);  // low, low, high, high
    const __m128i ext =
        _mm_or_si128(_mm_and_si128(ext_low_half, _mm_shuffle_epi32(halves, 0x00)),
                     _mm_andnot_si128(ext_low_half, _mm_shuffle_epi32(halves, 0x55)));
    const __m128i e = _mm_mulhi_epu16(_mm_mullo_epi16(ext, ext_mul), ext_div);
    // 18-bit codes: low 16 bits and the two bits above them, joined into 32-bit lanes.
    const __m128i lo = _mm_or_si128(_mm_mullo_epi16(v, code_mul), e);
    const __m128i hi = _mm_mulhi_epu16(v, code_mul);
    const __m128i *b = reinterpret_cast<const __m128i *>(base[f]);
    const __m128i w0 = _mm_or_si128(_mm_unpacklo_epi16(lo, hi), _mm_load_si128(b));
    __m128i w1 = _mm_setzero_si128();
    if constexpr (Lanes > 4) w1 = _mm_or_si128(_mm_unpackhi_epi16(lo, hi), _mm_load_si128(b + 1));

    if (decimated && (f & 1) != 0) {
      // Odd frame: decimated lanes drop out, the others close up.
      alignas(16) std::uint32_t words[kMaxStreamSlots];
      _mm_store_si128(reinterpret_cast<__m128i *>(words), w0);
      _mm_store_si128(reinterpret_cast<__m128i *>(words + 4), w1);
      for (int i = 0; i < odd_lanes; ++i) {
        out[i] = words[odd_lane[i]];
      }
      out += odd_lanes;
      continue;
    }
    if constexpr (Lanes > 4) {
      store_lanes<4>(out, w0);
      store_lanes<Lanes - 4>(out + 4, w1);
    } else {
      store_lanes<Lanes>(out, w0);
    }
    out += Lanes;
  }
  *level_state = state;
  return out;
}

}  // namespace

std::uint32_t *decode_frames_sse2(const std::uint8_t *body, int K, const V3Table &table,
                                  int *level_state, std::uint32_t *out) {
  switch (table.lanes) {
    case 1:
      return decode<1>(body, K, table, level_state, out);
    case 2:
      return decode<2>(body, K, table, level_state, out);
    case 3:
      return decode<3>(body, K, table, level_state, out);
    case 4:
      return decode<4>(body, K, table, level_state, out);
    case 5:
      return decode<5>(body, K, table, level_state, out);
    case 6:
      return decode<6>(body, K, table, level_state, out);
    case 7:
      return decode<7>(body, K, table, level_state, out);
    case 8:
      return decode<8>(body, K, table, level_state, out);
    default:  // no active slot: only external-sync markers
      return decode_frames_scalar(body, K, table, level_state, out);
  }
}

}  // namespace kvda::net

#endif
