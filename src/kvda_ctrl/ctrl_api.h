// Device control's entries as autobalance and device control's own files call them. The
// exported kvda_* functions (kvda_ctrl/c_api.cpp) are thin shims over these, so no call inside
// the library goes through the exported interface. Results are those of the exported functions.
#ifndef KVDA_CTRL_API_H
#define KVDA_CTRL_API_H

#include <cstdint>

#include "kvda.h"

namespace kvda::ctrl {

// kvda_init and kvda_close (init.cpp).
std::uint32_t *init_library(int samples, const char *address);
void close_library();

// The overall bound on kvda_init's exchanges with the rack, in milliseconds: 15 s, three times
// the bound on one reply, far beyond the second or so a healthy rack needs. Tests may change it.
constexpr int kInitDeadlineMs = 15000;
void set_init_deadline_ms(int milliseconds);

// kvda_update (update.cpp).
int update_slot(int slot);

// kvda_start (start nonzero) and kvda_stop (acquisition.cpp); kvda_set_clock_divisor and
// kvda_get_clock.
int kvda_start_stop(int start);
int set_clock_divisor(int divisor);
int get_clock(double *base_clock, int *min_divisor, int *max_divisor);

// kvda_write_regs and kvda_write_eeprom (raw_writes.cpp).
int write_regs(int reg, int count, const std::uint16_t *words);
int write_eeprom(int slot);

// kvda85_autobalance (balance_entry.cpp): the refusals, then the autobalance run.
int balance_bridges();

}  // namespace kvda::ctrl

#endif
