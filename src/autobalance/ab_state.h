// Private state of the autobalance module and the balance accumulator's entry. One instance per
// process; the ring a run reads is handed to its steps.
#ifndef KVDA_AB_STATE_H
#define KVDA_AB_STATE_H

#include <cstdint>

namespace kvda::ab {

extern int avg_count_85;  // cycles in one search measurement; kept between runs
extern int rate_85;       // highest per-channel rate of the current run (Hz), for the wait bound

// One (slot, channel) of the accumulator, indexed slot * 16 + channel.
struct balance_entry {
  std::int32_t total;     // sum of (code - bias) over the current measurement
  std::int32_t previous;  // total before the latest sample was added
};
constexpr int kBalanceEntries = 128;

}  // namespace kvda::ab

#endif
