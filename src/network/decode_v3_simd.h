// What the SSE2 and AVX2 frame decoders share: exact stores of a frame's lanes, the external-sync
// marker, the lane layout test and the dispatch on the number of lanes. Plain SSE2, so it also
// inlines into the AVX2 decoder's functions.
#ifndef KVDA_DECODE_V3_SIMD_H
#define KVDA_DECODE_V3_SIMD_H

#include <emmintrin.h>

#include <type_traits>

#include "network/decode_v3.h"

namespace kvda::net::simd {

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

// Bit 7 of the first extension word's first byte: the external sync (bit 15 of X).
constexpr std::uint32_t kLevelBit = 0x80;

// The external-sync marker before a frame whose level bit differs from the state's.
inline std::uint32_t *level_change(std::uint32_t level_bit, int &state_bit, std::uint32_t *out) {
  if (state_bit >= 0) {
    out[0] = kMarkerWord;
    out[1] = level_bit != 0 ? kExtHighPayload : kExtLowPayload;
    out += 2;
  }
  state_bit = static_cast<int>(level_bit);
  return out;
}

// Whether lane j < 4 exactly when its slot is below 4, for every active lane.
inline bool split_at_four(const V3Table &table) {
  for (int j = 0; j < table.lanes; ++j) {
    if ((table.slot[j] < 4) != (j < 4)) return false;
  }
  return true;
}

// decode(std::integral_constant<int, L>{}, std::bool_constant<S>{}) for the table's number of
// lanes L (1-8) and whether its lanes split at four; a table without lanes has only
// external-sync markers, which the scalar decoder writes.
template <class Decode>
inline std::uint32_t *for_lanes(const V3Table &table, Decode decode, const std::uint8_t *body,
                                int K, int *level_state, std::uint32_t *out) {
  const bool split = split_at_four(table);
  auto lanes = [&](auto n) {
    return split ? decode(n, std::true_type{}) : decode(n, std::false_type{});
  };
  switch (table.lanes) {
    case 1:
      return lanes(std::integral_constant<int, 1>{});
    case 2:
      return lanes(std::integral_constant<int, 2>{});
    case 3:
      return lanes(std::integral_constant<int, 3>{});
    case 4:
      return lanes(std::integral_constant<int, 4>{});
    case 5:
      return lanes(std::integral_constant<int, 5>{});
    case 6:
      return lanes(std::integral_constant<int, 6>{});
    case 7:
      return lanes(std::integral_constant<int, 7>{});
    case 8:
      return lanes(std::integral_constant<int, 8>{});
    default:
      return decode_frames_scalar(body, K, table, level_state, out);
  }
}

}  // namespace kvda::net::simd

#endif
