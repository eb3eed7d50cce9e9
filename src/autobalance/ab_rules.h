// The balance search's rules without any device or ring access: the setting a step tries, the
// setting it keeps, the measurement size and wait bound, and the new calibration offset.
// ab_step applies them around one measurement; tests apply them to synthetic data.
#ifndef KVDA_AB_RULES_H
#define KVDA_AB_RULES_H

#include <cstdint>

#include "autobalance/ab_state.h"

namespace kvda::ab {

// Potentiometer value tried by the step of `bit` (128 ... 1, or 0 for the fine step), from the
// channel's current value and, for the fine step, the total of the last measurement.
int ab_set_value(int aux, int bit, std::int32_t total);

// Value kept after the step's measurement gave `total`, `previous` being the total before its
// last sample. Not clamped: the fine step may end at 4 or 251.
int ab_decide_value(int aux, int bit, std::int32_t total, std::int32_t previous);

// ab_set_value for channels 0 to 15 of every model-85 slot of kvdcfg. Returns the measurement
// bias, the middle of the code range of the last model-85 slot (0 when there is none).
std::int32_t ab_set_all(const balance_entry *acc, int bit);

// ab_decide_value for channels 0 to 15 of every model-85 slot; after the fine step it prints
// each slot's values while kvda_debug is set.
void ab_decide_all(const balance_entry *acc, int bit);

// A slot's sample rate as a whole number of Hz (truncated; 0 when not a finite rate in range).
int ab_rate_of(double sample_rate);

// Cycles in 60 ms at `rate` Hz.
int ab_avg_count(int rate);

// Longest a measurement of `cycles` cycles at `rate` Hz may wait for its data: twenty times
// its expected duration, but never less than 2 s.
int ab_wait_limit_ms(int cycles, int rate);

// Calibration offset that maps the mean of `cycles` codes summing to `total` to 0.
float ab_offset(std::int32_t total, int cycles, float scale);

}  // namespace kvda::ab

#endif
