// Private state of the device-control module, one instance per process. All of it is
// zero-initialised at load except kvda_started, which starts at 1 so that the first stop (the one
// kvda_init makes) always sends the stop command and waits for the stream to end.
#ifndef KVDA_CTRL_STATE_H
#define KVDA_CTRL_STATE_H

#include <cstdint>

#include "common/codes.h"
#include "common/exported_data.h"
#include "kvda.h"

namespace kvda::ctrl {

// Where the library is in its life. Only an initialised library lets the operations that need a
// rack through ("Not initialized" otherwise); kvda_init is initialising from its accepted
// arguments until its last step, so its init callback still meets an uninitialised library.
// The ring buffer itself lives in network/ring_buffer.h.
enum class Lifecycle { not_initialised, initialising, initialised };
extern Lifecycle lifecycle;
inline bool initialised() {
  return lifecycle == Lifecycle::initialised;
}

// The check of every operation that needs an initialised library: false, with "Not
// initialized" in kvda_message, when it is not.
inline bool require_initialised() {
  if (initialised()) return true;
  set_message<msg::not_initialized>();
  return false;
}

extern int kvda_started;
extern std::uint16_t clock_divisor;
extern std::uint16_t min_clkdiv;
extern std::uint16_t max_clkdiv;
extern std::uint16_t min_clkdiv_no_dec;
extern std::uint8_t altera_v3;
extern std::uint16_t altera_cmdreg[5];
extern std::uint8_t *eeprom_buffer;  // the calibration image
extern std::uint8_t *eeproms[8];     // each occupied slot's EEPROM image inside it
extern std::uint16_t blank_modmask;
extern int count85;
extern int i2c_addr;
extern kvda_init_callback_t user_init;
extern kvda_eeprom_callback_t blank_eeprom_init;
extern kvda_slot_t shadow_kvdcfg[8];

}  // namespace kvda::ctrl

#endif
