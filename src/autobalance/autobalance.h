// The autobalance module's entry, the procedure behind do_kvda85_autobalance and
// kvda85_autobalance, and its steps: one search step and one measurement taken from the live
// ring.
#ifndef KVDA_AUTOBALANCE_H
#define KVDA_AUTOBALANCE_H

#include <cstdint>

#include "autobalance/ab_state.h"
#include "network/ring_buffer.h"

namespace kvda::ab {

// Result of a measurement whose data did not arrive within its wait bound.
constexpr int kNoData = -5;

// Balances every model-85 module on the words published into `ring` and rewrites the offsets of
// the channels' selected ranges. 0; -4 without memory for the accumulator; kNoData when the
// data did not come, with every setting put back. Makes none of kvda85_autobalance's checks.
int balance(const net::RingView &ring);

// One search step on `ring`: bit 128 ... 1, or 0 for the fine step. 0, or kNoData.
int ab_step(const net::RingView &ring, balance_entry *acc, int bit);

// Sends changed settings, then accumulates n cycles of the words published into `ring` from
// now on, with `bias` subtracted from every code. 0, or kNoData when the wait bound passes first.
int ab_get_data(const net::RingView &ring, balance_entry *acc, int n, std::int32_t bias);

}  // namespace kvda::ab

#endif
