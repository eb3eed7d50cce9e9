// Accumulation of one balance measurement over spans of ring words: cycle counting on the
// first model-85 (slot, channel) pair seen, per-channel totals of (code - bias), and marker
// pairs recognised and skipped. No device or ring-index access, so spans can be synthetic.
#ifndef KVDA_AB_MEASURE_H
#define KVDA_AB_MEASURE_H

#include <cstdint>

#include "autobalance/ab_state.h"

namespace kvda::ab {

struct measurement {
  int n;              // cycles to complete
  std::int32_t bias;  // subtracted from every code
  int cycles;         // cycles completed so far
  int first;          // accumulator index of the pair that marks cycles; -1 until seen
  bool in_marker;     // the last word was a marker: the next one is its payload
  bool done;          // n cycles are complete
};

measurement ab_measure_begin(int n, std::int32_t bias);

// Consumes the words of `ring` from index i up to, not including, index w (both already reduced
// with mask), stopping early once the measurement is done. Returns the index after the last
// word consumed. Words of slots whose kvdcfg type is not 85 are skipped.
int ab_measure_span(balance_entry *acc, measurement &m, const std::uint32_t *ring, int mask, int i,
                    int w);

}  // namespace kvda::ab

#endif
