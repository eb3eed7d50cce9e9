// Byte-order helpers of the simulator's own encoders: little-endian control headers,
// big-endian register frames and version-3 packets, little-endian version-2 words.
#pragma once

#include <cstdint>
#include <cstring>

namespace kvda::sim::wire {

// Shifts pick the bytes by value, so the result is the same on any host and p needs no alignment,
// only four writable bytes.
inline void put_le32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t get_le32(const uint8_t *p) {
  // Widened before shifting: a plain uint8_t promotes to signed int, where 0x80 << 24 would reach
  // the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void put_le16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline uint16_t get_be16(const uint8_t *p) {
  return static_cast<uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}

inline void put_be64(uint8_t *p, uint64_t v) {
  // The shift runs from 56 at i = 0 down to 0 at i = 7, so the top byte lands first.
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

inline void put_le_float(uint8_t *p, float f) {
  uint32_t bits;
  static_assert(sizeof bits == sizeof f, "binary32");
  // Copying the bits avoids the undefined behaviour of reading a float through an integer pointer.
  std::memcpy(&bits, &f, sizeof bits);
  put_le32(p, bits);
}

inline float get_le_float(const uint8_t *p) {
  uint32_t bits = get_le32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace kvda::sim::wire
