// The slot register frame: the 65 bytes that carry one slot's active channels, ranges and model
// options to the rack controller as register block <slot>. Built from a slot record with no
// other state, so that the word layout can be checked without a rack.
#ifndef KVDA_CTRL_SLOT_FRAME_H
#define KVDA_CTRL_SLOT_FRAME_H

#include <cstdint>

#include "kvda.h"

namespace kvda::ctrl {

constexpr int kSlotFrameSize = 65;  // the block (slot) number and 32 big-endian channel words
constexpr int kFrameWords = 32;

// Register words travel high byte first.
inline void put_be16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The channel word at position i of the frame for `record` (i from 0 to 31), before byte order.
std::uint16_t slot_channel_word(const kvda_slot_t &record, int i);

// Fills frame[0] with the slot number and frame[1 + 2i], frame[2 + 2i] with channel word i,
// high byte first. `record.num_channels` must be a power of two from 1 to 32.
void build_slot_frame(const kvda_slot_t &record, std::uint8_t slot,
                      std::uint8_t frame[kSlotFrameSize]);

}  // namespace kvda::ctrl

#endif
