// One measurement's accumulation over ring words. Every 32-bit word of a model-85 slot is a
// data word (slot in bits 31-29, channel in 27-24, code in 23-0) unless it belongs to a marker
// pair: the payload of a marker would otherwise read as a sample of slot 0, channel 0.
#include "autobalance/ab_measure.h"

#include "kvda.h"

namespace kvda::ab {

namespace {

// Wrapping 32-bit addition: the totals are 32-bit signed sums by definition, and a run of
// extreme codes must not turn into undefined behaviour.
std::int32_t add_wrapping(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

measurement ab_measure_begin(int n, std::int32_t bias) {
  return measurement{n, bias, 0, -1, false, n <= 0};
}

int ab_measure_span(balance_entry *acc, measurement &m, const std::uint32_t *ring, int mask, int i,
                    int w) {
  while (i != w && !m.done) {
    std::uint32_t word = ring[i];
    i = (i + 1) & mask;
    if (m.in_marker) {
      m.in_marker = false;
      continue;
    }
    if (word == KVDA_MARKER) {
      m.in_marker = true;
      continue;
    }
    unsigned slot = word >> 29;
    if (kvdcfg[slot].type != KVDA_MODEL_85) continue;
    int pair = static_cast<int>(slot * 16 + ((word >> 24) & 0xFu));
    if (m.first < 0) {
      m.first = pair;
    } else if (pair == m.first) {
      if (++m.cycles >= m.n) {
        m.done = true;  // this word opens a cycle that is not wanted
        break;
      }
    }
    std::int32_t sample =
        static_cast<std::int32_t>((word & 0xFFFFFFu) - static_cast<std::uint32_t>(m.bias));
    balance_entry &e = acc[pair];
    e.previous = e.total;
    // The first cycle replaces whatever an earlier measurement left in the entry.
    e.total = m.cycles > 0 ? add_wrapping(sample, e.total) : sample;
  }
  return i;
}

}  // namespace kvda::ab
