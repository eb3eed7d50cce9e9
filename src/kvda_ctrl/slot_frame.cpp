// Channel words of the slot register frame. Each word names one active channel and carries its
// range plus the option bits of the module's model; the controller cycles through the 32 words,
// so with fewer active channels the sequence wraps through them repeatedly.
#include "kvda_ctrl/slot_frame.h"

namespace kvda::ctrl {

namespace {

// The channel that word 0 carries (modulo the active channels) depends on the model and on the
// module class.
unsigned first_channel_offset(const kvda_slot_t &record) {
  if (record.type == KVDA_MODEL_34) return 1;
  return (record.flags & KVDA_FLAG_CLASS_MASK) == 2 ? 4 : 3;
}

// Interleaved modules number channels 0..15 on the even and 16..31 on the odd inputs.
unsigned interleave(unsigned c) {
  return 2 * c < 32 ? 2 * c : 2 * c - 31;
}

// Model 34's range codes for range indices 0 to 5 (0, 1, 2, 4, 6, 7), one nibble each; an index
// beyond the table reads as code 0, as the nibble shift would in a wide enough type.
unsigned vda34_range_code(unsigned r) {
  return r < 8 ? (0x764210u >> (4 * r)) & 0xFu : 0u;
}

}  // namespace

std::uint16_t slot_channel_word(const kvda_slot_t &record, int i) {
  const unsigned n = record.num_channels;
  // n is a power of two up to 32 for every record kvda_update accepts; the mask to 31 only keeps
  // a bad record from reaching beyond the channel array.
  unsigned c = ((first_channel_offset(record) + static_cast<unsigned>(i)) & (n - 1u)) & 31u;
  if (record.flags & KVDA_FLAG_INTERLEAVED) c = interleave(c);

  const unsigned r = record.channel[c].range;
  const unsigned a = record.channel[c].aux;
  const unsigned a0 = record.channel[0].aux;
  const unsigned h = n > 16 ? 0x20u : 0u;

  unsigned word;
  switch (record.type) {
    case KVDA_MODEL_12:
      word = (r << 6) | (a0 << 3) | c;
      break;
    case KVDA_MODEL_16:
      word = (r << 6) | (a0 << 2) | c;
      break;
    case KVDA_MODEL_17:
      word = (r << 5) | h | c;
      break;
    case KVDA_MODEL_31:
      word = (r << 6) | a0 | c;
      break;
    case KVDA_MODEL_34:
      word = 0x4000u | (c << 4) | vda34_range_code(r);
      break;
    case KVDA_MODEL_85:
      word = (a << 8) | (r << 5) | c;
      break;
    default:
      word = (r << 6) | h | c;
      break;
  }
  return static_cast<std::uint16_t>(word);
}

void build_slot_frame(const kvda_slot_t &record, std::uint8_t slot,
                      std::uint8_t frame[kSlotFrameSize]) {
  frame[0] = slot;
  for (int i = 0; i < kFrameWords; ++i) {
    put_be16(frame + 1 + 2 * i, slot_channel_word(record, i));
  }
}

}  // namespace kvda::ctrl
