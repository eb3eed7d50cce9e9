// The SSE2 frame decoder: all sample words of a frame at once, eight 16-bit lanes, one lane per
// active slot. The per-lane differences (18-bit or not, which extension bits) are multipliers
// from the decode table, since SSE2 has no per-lane shifts. Same words as the scalar decoder.
#include "network/decode_v3.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <cstring>
#include <type_traits>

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

struct LaneConstants {
  __m128i code_mul, ext_low_half, ext_mul, ext_div;
};

// The data words of one frame from its sample words `raw` (as loaded, bytes unswapped): lanes
// 0-3 in w0 and 4-7 in w1 (only when Lanes > 4). SplitAtFour: lanes 0-3 are slots 0-3 (all
// four carried, or only slots below 4), so the halves of the extension value fall into place
// with one shuffle.
template <int Lanes, bool SplitAtFour>
inline void frame_words(__m128i raw, std::uint32_t ext_raw, const LaneConstants &c,
                        const std::uint16_t *base_hi, __m128i &w0, __m128i &w1) {
  // Lanes beyond the active ones hold whatever was loaded and are never stored.
  const __m128i v = swap_bytes16(raw);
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

// The sample words of an odd frame's full-rate lanes, closed up: position i takes the word of
// lane odd_lane[i]. When those lanes are one run, that is the frame's words moved down to its
// first lane; otherwise one insert per position, so that no lane passes through memory. The
// counts are fixed per stream, so the branches are predicted.
inline __m128i samples_from(__m128i v, int first) {
  switch (first) {
    case 1:
      return _mm_srli_si128(v, 2);
    case 2:
      return _mm_srli_si128(v, 4);
    case 3:
      return _mm_srli_si128(v, 6);
    case 4:
      return _mm_srli_si128(v, 8);
    case 5:
      return _mm_srli_si128(v, 10);
    case 6:
      return _mm_srli_si128(v, 12);
    case 7:
      return _mm_srli_si128(v, 14);
    default:
      return v;
  }
}

template <int I>
inline __m128i insert_sample(__m128i v, const std::uint8_t *p, const std::uint8_t *odd_lane) {
  std::uint16_t w;
  std::memcpy(&w, p + 2 * odd_lane[I], sizeof w);
  return _mm_insert_epi16(v, w, I);
}

inline __m128i gather_samples(const std::uint8_t *p, const std::uint8_t *odd_lane, int n) {
  __m128i v = _mm_setzero_si128();
  switch (n) {
    case 7:
      v = insert_sample<6>(v, p, odd_lane);
      [[fallthrough]];
    case 6:
      v = insert_sample<5>(v, p, odd_lane);
      [[fallthrough]];
    case 5:
      v = insert_sample<4>(v, p, odd_lane);
      [[fallthrough]];
    case 4:
      v = insert_sample<3>(v, p, odd_lane);
      [[fallthrough]];
    case 3:
      v = insert_sample<2>(v, p, odd_lane);
      [[fallthrough]];
    case 2:
      v = insert_sample<1>(v, p, odd_lane);
      [[fallthrough]];
    case 1:
      v = insert_sample<0>(v, p, odd_lane);
      [[fallthrough]];
    default:
      break;
  }
  return v;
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

// Stores the first n (0-7) words of w0:w1; n is fixed per stream, so the branch is predicted.
inline std::uint32_t *store_words(std::uint32_t *out, __m128i w0, __m128i w1, int n) {
  switch (n) {
    case 1:
      store_lanes<1>(out, w0);
      break;
    case 2:
      store_lanes<2>(out, w0);
      break;
    case 3:
      store_lanes<3>(out, w0);
      break;
    case 4:
      store_lanes<4>(out, w0);
      break;
    case 5:
      store_lanes<4>(out, w0);
      store_lanes<1>(out + 4, w1);
      break;
    case 6:
      store_lanes<4>(out, w0);
      store_lanes<2>(out + 4, w1);
      break;
    case 7:
      store_lanes<4>(out, w0);
      store_lanes<3>(out + 4, w1);
      break;
    default:
      break;
  }
  return out + n;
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

// Lanes is the number of active slots, fixed per stream, so the stores are exact and unrolled.
// Frames go in pairs: only the odd one of a pair can lose decimated lanes.
template <int Lanes, bool SplitAtFour>
std::uint32_t *decode(const std::uint8_t *body, int K, const V3Table &table, int *level_state,
                      std::uint32_t *out) {
  const int stride = 2 * (K + 2);
  const LaneConstants c{load_lanes(table.code_mul), load_lanes(table.ext_low_half),
                        load_lanes(table.ext_mul), load_lanes(table.ext_div)};
  const LaneConstants co{load_lanes(table.odd_code_mul), load_lanes(table.odd_ext_low_half),
                         load_lanes(table.odd_ext_mul), load_lanes(table.odd_ext_div)};
  // Copied out of the table: the compiler cannot know that stores to `out` leave it alone.
  const bool decimated = table.decimated;
  const int odd_lanes = table.odd_lanes;
  const int odd_first = table.odd_first;
  std::uint8_t odd_lane[kMaxStreamSlots];
  std::memcpy(odd_lane, table.odd_lane, sizeof odd_lane);
  const std::uint16_t(*base_hi)[kMaxStreamSlots] = table.base_hi;
  const std::uint16_t(*odd_base_hi)[kMaxStreamSlots] = table.odd_base_hi;
  // A decimated stream has at most Lanes - 1 full-rate lanes.
  constexpr int kOddMax = Lanes > 1 ? Lanes - 1 : 1;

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
    frame_words<Lanes, SplitAtFour>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), x0, c,
                                    base_hi[f], w0, w1);
    out = store_frame<Lanes>(out, w0, w1);
    if constexpr (decltype(check)::value) {
      if (static_cast<int>(x1 & kLevelBit) != state_bit) {
        out = level_change(x1 & kLevelBit, state_bit, out);
      }
    }
    const std::uint8_t *q = p + stride;
    if (decimated) {
      // Odd frame: the full-rate lanes only, closed up as they are gathered.
      const __m128i raw =
          odd_first >= 0
              ? samples_from(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), odd_first)
              : gather_samples(q, odd_lane, odd_lanes);
      frame_words<kOddMax, false>(raw, x1, co, odd_base_hi[f / 2], w0, w1);
      out = store_words(out, w0, w1, odd_lanes);
    } else {
      frame_words<Lanes, SplitAtFour>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), x1, c,
                                      base_hi[f + 1], w0, w1);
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

// Whether lane j < 4 exactly when its slot is below 4, for every active lane.
bool split_at_four(const V3Table &table) {
  for (int j = 0; j < table.lanes; ++j) {
    if ((table.slot[j] < 4) != (j < 4)) return false;
  }
  return true;
}

template <int Lanes>
std::uint32_t *decode_lanes(const std::uint8_t *body, int K, const V3Table &table, int *level_state,
                            std::uint32_t *out) {
  if (split_at_four(table)) return decode<Lanes, true>(body, K, table, level_state, out);
  return decode<Lanes, false>(body, K, table, level_state, out);
}

}  // namespace

std::uint32_t *decode_frames_sse2(const std::uint8_t *body, int K, const V3Table &table,
                                  int *level_state, std::uint32_t *out) {
  switch (table.lanes) {
    case 1:
      return decode_lanes<1>(body, K, table, level_state, out);
    case 2:
      return decode_lanes<2>(body, K, table, level_state, out);
    case 3:
      return decode_lanes<3>(body, K, table, level_state, out);
    case 4:
      return decode_lanes<4>(body, K, table, level_state, out);
    case 5:
      return decode_lanes<5>(body, K, table, level_state, out);
    case 6:
      return decode_lanes<6>(body, K, table, level_state, out);
    case 7:
      return decode_lanes<7>(body, K, table, level_state, out);
    case 8:
      return decode_lanes<8>(body, K, table, level_state, out);
    default:  // no active slot: only external-sync markers
      return decode_frames_scalar(body, K, table, level_state, out);
  }
}

}  // namespace kvda::net

#endif
