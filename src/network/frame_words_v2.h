// The slot words of one whole version-2 frame: each of the eight codes after the header with its
// slot and the header's channel reduced to the slot's channel count, for the occupied slots.
#ifndef KVDA_NETWORK_FRAME_WORDS_V2_H
#define KVDA_NETWORK_FRAME_WORDS_V2_H

#include <cstdint>

namespace kvda::net {

// The 16-bit little-endian word `index` of a datagram.
inline std::uint16_t get_u16(const std::uint8_t *datagram, int index) {
  return static_cast<std::uint16_t>(datagram[2 * index] | (datagram[2 * index + 1] << 8));
}

// The bits of a header that name the channel of a slot with `num_channels` channels. The extra
// mask keeps a record with an invalid channel count from spilling header bits into the slot
// field.
inline std::uint32_t channel_mask(unsigned num_channels) {
  return (num_channels - 1u) & 0x1Fu;
}

// A slot's data word: its number, the header's channel and the code.
inline std::uint32_t data_word(int slot, std::uint16_t header, unsigned num_channels,
                               std::uint16_t code) {
  return (static_cast<std::uint32_t>(slot) << 29) | ((header & channel_mask(num_channels)) << 24) |
         code;
}

// The slot records as the parser last read them, and what they make of a frame's words. The
// records are read at every frame (a change takes effect at the next one); the rest is made
// anew only when they changed.
struct V2SlotView {
  std::uint64_t types;                        // slot s's type in bits 8s to 8s + 7 (0: empty slot)
  std::uint64_t channels;                     // slot s's num_channels there, as the record holds it
  bool known;                                 // false: not read yet
  int occupied;                               // slots with a module
  std::uint8_t order[8];                      // their numbers, in slot order
  alignas(16) std::uint32_t slot_bits[8];     // slot << 29
  alignas(16) std::uint32_t channel_mask[8];  // (num_channels - 1) & 0x1F
};

// Reads the eight slot records and brings the view up to date with them.
void read_slot_records(V2SlotView &view);

// True when one of the eight 16-bit little-endian words at `codes` is the end marker.
bool codes_hold_end_marker(const std::uint8_t *codes);

// Writes the frame's data words (codes as above, `header` its header) into `ring` from `index`
// on, wrapping with `mask`; returns the index after the last word.
int store_frame_words(const V2SlotView &view, std::uint16_t header, const std::uint8_t *codes,
                      std::uint32_t *ring, int index, int mask);

}  // namespace kvda::net

#endif
