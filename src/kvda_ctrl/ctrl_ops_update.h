// Pieces that the slot update and the clock code share: the per-channel sample rate of a slot,
// computed the same way wherever a record's rate is refreshed.
#ifndef KVDA_CTRL_OPS_UPDATE_H
#define KVDA_CTRL_OPS_UPDATE_H

namespace kvda::ctrl {

constexpr double kBaseClock = 48000000.0;  // the rack's sampling base clock in Hz

// A module samples at its own minimum divisor when the rack clock is faster than it supports.
// Dividing by the divisor first keeps the figures identical to the rack's own arithmetic;
// num_channels 0 gives positive infinity.
inline double slot_sample_rate(unsigned clock_div, unsigned min_divisor, unsigned num_channels) {
  const unsigned d = clock_div > min_divisor ? clock_div : min_divisor;
  return kBaseClock / d / num_channels;
}

}  // namespace kvda::ctrl

#endif
