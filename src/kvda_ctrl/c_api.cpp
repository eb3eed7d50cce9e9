// Device control's exported functions: thin shims over its entries in ctrl_api.h, and the two
// callback setters, which only store the pointer (kvda_init uses it at its next run; the
// registrations survive kvda_close).
#include "kvda_ctrl/ctrl_api.h"
#include "kvda_ctrl/ctrl_state.h"

namespace ctrl = kvda::ctrl;

extern "C" {

KVDA_API uint32_t *KVDA_CALL kvda_init(int samples, const char *address) {
  return ctrl::init_library(samples, address);
}

KVDA_API void KVDA_CALL kvda_close(void) {
  ctrl::close_library();
}

KVDA_API void KVDA_CALL kvda_set_init_callback(kvda_init_callback_t fn) {
  ctrl::user_init = fn;
}

KVDA_API void KVDA_CALL kvda_set_eeprom_callback(kvda_eeprom_callback_t fn) {
  ctrl::blank_eeprom_init = fn;
}

KVDA_API int KVDA_CALL kvda_update(int slot) {
  return ctrl::update_slot(slot);
}

KVDA_API int KVDA_CALL kvda_start(void) {
  return ctrl::kvda_start_stop(1);
}

KVDA_API int KVDA_CALL kvda_stop(void) {
  return ctrl::kvda_start_stop(0);
}

KVDA_API int KVDA_CALL kvda_set_clock_divisor(int divisor) {
  return ctrl::set_clock_divisor(divisor);
}

KVDA_API int KVDA_CALL kvda_get_clock(double *base_clock, int *min_divisor, int *max_divisor) {
  return ctrl::get_clock(base_clock, min_divisor, max_divisor);
}

KVDA_API int KVDA_CALL kvda_write_regs(int reg, int count, const uint16_t *words) {
  return ctrl::write_regs(reg, count, words);
}

KVDA_API int KVDA_CALL kvda_write_eeprom(int slot) {
  return ctrl::write_eeprom(slot);
}

KVDA_API int KVDA_CALL kvda85_autobalance(void) {
  return ctrl::balance_bridges();
}

}  // extern "C"
