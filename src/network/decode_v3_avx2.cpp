// The AVX2 frame decoder: the SSE2 decoder's lane arithmetic on two frames at once, one frame
// in each 128-bit half, for tables without decimated lanes on CPUs that have AVX2. It is chosen
// at run time and produces the same words as the other decoders.
#include "network/decode_v3.h"
#include "network/decode_v3_simd.h"

#if defined(KVDA_HAVE_AVX2_DECODER)

#include <immintrin.h>

#include <cstring>

// Every function of this file may use AVX2; none of them runs unless the CPU has it.
#define KVDA_AVX2 __attribute__((target("avx2")))

namespace kvda::net {

namespace {

using simd::kLevelBit;
using simd::level_change;
using simd::store_lanes;

struct PairConstants {
  __m256i code_mul, ext_low_half, ext_mul, ext_div, swap_bytes;
};

KVDA_AVX2 inline __m256i both_halves(const std::uint16_t *p) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(p)));
}

// The data words of frames f (low halves) and f + 1 (high halves): frame_lo holds each frame's
// lanes 0-3, frame_hi its lanes 4-7. See decode_v3_sse2.cpp for the arithmetic.
template <bool SplitAtFour>
KVDA_AVX2 inline void pair_words(const std::uint8_t *p, int stride, std::uint32_t x0,
                                 std::uint32_t x1, const PairConstants &c,
                                 const std::uint16_t *base_hi_pair, __m256i &frame_lo,
                                 __m256i &frame_hi) {
  const __m256i raw = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + stride)), 1);
  const __m256i v = _mm256_shuffle_epi8(raw, c.swap_bytes);
  const __m256i x =
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_cvtsi32_si128(static_cast<int>(x0))),
                              _mm_cvtsi32_si128(static_cast<int>(x1)), 1);
  const __m256i halves = _mm256_unpacklo_epi16(x, x);
  __m256i ext;
  if constexpr (SplitAtFour) {
    ext = _mm256_shuffle_epi32(halves, 0x50);
  } else {
    ext = _mm256_or_si256(_mm256_and_si256(c.ext_low_half, _mm256_shuffle_epi32(halves, 0x00)),
                          _mm256_andnot_si256(c.ext_low_half, _mm256_shuffle_epi32(halves, 0x55)));
  }
  const __m256i e = _mm256_mulhi_epu16(_mm256_mullo_epi16(ext, c.ext_mul), c.ext_div);
  const __m256i lo = _mm256_or_si256(_mm256_mullo_epi16(v, c.code_mul), e);
  const __m256i hi =
      _mm256_or_si256(_mm256_mulhi_epu16(v, c.code_mul),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base_hi_pair)));
  frame_lo = _mm256_unpacklo_epi16(lo, hi);
  frame_hi = _mm256_unpackhi_epi16(lo, hi);
}

// One frame's words: lanes 0-3 in the low half of `frame`, 4-7 in the high half.
template <int Lanes>
KVDA_AVX2 inline std::uint32_t *store_frame(std::uint32_t *out, __m256i frame) {
  if constexpr (Lanes == 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), frame);
  } else if constexpr (Lanes > 4) {
    store_lanes<4>(out, _mm256_castsi256_si128(frame));
    store_lanes<Lanes - 4>(out + 4, _mm256_extracti128_si256(frame, 1));
  } else {
    store_lanes<Lanes>(out, _mm256_castsi256_si128(frame));
  }
  return out + Lanes;
}

template <int Lanes, bool SplitAtFour>
KVDA_AVX2 std::uint32_t *decode(const std::uint8_t *body, int K, const V3Table &table,
                                int *level_state, std::uint32_t *out) {
  const int stride = 2 * (K + 2);
  const PairConstants c{both_halves(table.code_mul), both_halves(table.ext_low_half),
                        both_halves(table.ext_mul), both_halves(table.ext_div),
                        _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0,
                                         3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14)};
  int state_bit = *level_state < 0 ? -1 : (*level_state != 0 ? static_cast<int>(kLevelBit) : 0);
  const std::uint8_t *p = body;
  for (int f = 0; f < kFramesPerPacket; f += 2, p += 2 * stride) {
    std::uint32_t x0, x1;
    std::memcpy(&x0, p + 2 * K, sizeof x0);
    std::memcpy(&x1, p + stride + 2 * K, sizeof x1);
    __m256i frame_lo, frame_hi;
    pair_words<SplitAtFour>(p, stride, x0, x1, c, table.base_hi[f], frame_lo, frame_hi);
    const __m256i first = _mm256_permute2x128_si256(frame_lo, frame_hi, 0x20);
    const __m256i second = _mm256_permute2x128_si256(frame_lo, frame_hi, 0x31);
    const std::uint32_t st = static_cast<std::uint32_t>(state_bit);
    // No level seen yet (state -1) always takes the careful way.
    if (state_bit >= 0 && (((x0 ^ st) | (x1 ^ st)) & kLevelBit) == 0) {
      out = store_frame<Lanes>(out, first);
      out = store_frame<Lanes>(out, second);
      continue;
    }
    if (static_cast<int>(x0 & kLevelBit) != state_bit) {
      out = level_change(x0 & kLevelBit, state_bit, out);
    }
    out = store_frame<Lanes>(out, first);
    if (static_cast<int>(x1 & kLevelBit) != state_bit) {
      out = level_change(x1 & kLevelBit, state_bit, out);
    }
    out = store_frame<Lanes>(out, second);
  }
  *level_state = state_bit < 0 ? -1 : (state_bit != 0 ? 0x8000 : 0);
  return out;
}

}  // namespace

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

KVDA_AVX2 std::uint32_t *decode_frames_avx2(const std::uint8_t *body, int K, const V3Table &table,
                                            int *level_state, std::uint32_t *out) {
  // Decimated lanes drop out of odd frames, which pairs of frames in one register do not suit.
  if (table.decimated) return decode_frames_sse2(body, K, table, level_state, out);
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
