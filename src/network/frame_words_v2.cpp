// The slot words of one whole version-2 frame, eight lanes at once with SSE2 where the target
// has it, one slot at a time otherwise.
#include "network/frame_words_v2.h"

#include "kvda.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KVDA_V2_WORDS_SSE2 1
#endif

namespace kvda::net {

void read_slot_records(V2SlotView &view) {
  // Both fields of the eight records packed into two numbers, so that the common case (nothing
  // changed) is two comparisons.
  std::uint64_t types = 0, channels = 0;
#if defined(__GNUC__)
#pragma GCC unroll 8
#endif
  for (int s = 0; s < 8; ++s) {
    types |= static_cast<std::uint64_t>(kvdcfg[s].type) << (8 * s);
    channels |= static_cast<std::uint64_t>(kvdcfg[s].num_channels) << (8 * s);
  }
  if (view.known && types == view.types && channels == view.channels) return;
  view.types = types;
  view.channels = channels;
  view.known = true;
  view.occupied = 0;
  for (int s = 0; s < 8; ++s) {
    view.slot_bits[s] = static_cast<std::uint32_t>(s) << 29;
    view.channel_mask[s] = channel_mask((channels >> (8 * s)) & 0xFFu);
    if (((types >> (8 * s)) & 0xFFu) != 0)
      view.order[view.occupied++] = static_cast<std::uint8_t>(s);
  }
}

bool codes_hold_end_marker(const std::uint8_t *codes) {
#ifdef KVDA_V2_WORDS_SSE2
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(w, _mm_set1_epi16(-1))) != 0;
#else
  for (int i = 0; i < 8; ++i) {
    if (get_u16(codes, i) == 0xFFFF) return true;
  }
  return false;
#endif
}

int store_frame_words(const V2SlotView &view, std::uint16_t header, const std::uint8_t *codes,
                      std::uint32_t *ring, int index, int mask) {
  alignas(16) std::uint32_t words[8];
#ifdef KVDA_V2_WORDS_SSE2
  // The wire's words are little-endian, as are the targets that have SSE2.
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(codes));
  const __m128i zero = _mm_setzero_si128();
  const __m128i h = _mm_set1_epi32(header);
  const auto *bits = reinterpret_cast<const __m128i *>(view.slot_bits);
  const auto *masks = reinterpret_cast<const __m128i *>(view.channel_mask);
  const __m128i lo = _mm_or_si128(
      _mm_or_si128(_mm_load_si128(bits), _mm_slli_epi32(_mm_and_si128(h, masks[0]), 24)),
      _mm_unpacklo_epi16(c, zero));
  const __m128i hi = _mm_or_si128(
      _mm_or_si128(_mm_load_si128(bits + 1), _mm_slli_epi32(_mm_and_si128(h, masks[1]), 24)),
      _mm_unpackhi_epi16(c, zero));
  if (view.occupied == 8 && index + 8 <= mask + 1) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(ring + index), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(ring + index + 4), hi);
    return (index + 8) & mask;
  }
  _mm_store_si128(reinterpret_cast<__m128i *>(words), lo);
  _mm_store_si128(reinterpret_cast<__m128i *>(words + 4), hi);
#else
  for (int s = 0; s < 8; ++s) {
    words[s] = view.slot_bits[s] | ((header & view.channel_mask[s]) << 24) | get_u16(codes, s);
  }
#endif
  for (int i = 0; i < view.occupied; ++i) {
    ring[index] = words[view.order[i]];
    index = (index + 1) & mask;
  }
  return index;
}

}  // namespace kvda::net
