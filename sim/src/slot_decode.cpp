// Decoding of slot register blocks: channel index, range and potentiometer per channel word,
// and the number of active channels from the channels the 32 words cycle through.
#include "slot_decode.h"

namespace kvda::sim {
namespace {

struct Word {
  int channel;  // channel index as written in the word
  int range;
  int aux;  // -1: the word carries none
};

Word decode_word(const ModelInfo &m, uint16_t w) {
  switch (m.type) {
    case 12:
      return {w & 0x7, w >> 6, -1};
    case 16:
      return {w & 0x3, w >> 6, -1};
    case 17:
      return {w & 0x1F, (w >> 5) & 0x1, -1};
    case 31:
      return {0, 0, -1};
    case 34: {
      // Range codes 0, 1, 2, 4, 6, 7 stand for ranges 0 to 5.
      static const int kRangeOfCode[16] = {0, 1, 2, 0, 3, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0};
      return {(w >> 4) & 0x3, kRangeOfCode[w & 0xF], -1};
    }
    case 85:
      return {w & 0x1F, (w >> 5) & 0x7, w >> 8};
    default:
      return {w & 0x1F, w >> 6, -1};
  }
}

// Interleaved modules write channel c as 2c (c < 16) or 2c - 31; this undoes it.
int logical_channel(const ModelInfo &m, int index) {
  if (!(m.flags & 0x40)) return index;
  return (index & 1) ? (index + 31) / 2 : index / 2;
}

}  // namespace

ChannelSetup default_setup(const ModelInfo &m) {
  ChannelSetup s;
  s.num_channels = m.default_channels;
  if (m.type == 85) s.aux.fill(127);
  return s;
}

void decode_slot_block(const ModelInfo &m, const std::array<uint16_t, 32> &words,
                       ChannelSetup *setup) {
  int highest = 0;
  for (uint16_t w : words) {
    const Word d = decode_word(m, w);
    const int c = d.channel & 31;
    setup->range[c] = static_cast<uint8_t>(d.range >= 0 && d.range < m.num_ranges ? d.range : 0);
    if (d.aux >= 0) setup->aux[c] = static_cast<uint8_t>(d.aux);
    const int logical = logical_channel(m, c);
    if (logical > highest) highest = logical;
  }
  int n = 1;
  while (n < highest + 1)
    n *= 2;
  setup->num_channels = n > m.max_channels ? m.max_channels : n;
}

}  // namespace kvda::sim
