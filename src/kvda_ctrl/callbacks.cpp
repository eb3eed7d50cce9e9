// The two callback setters. They only store the pointer; kvda_init uses it at its next run, and
// the registrations survive kvda_close.
#include "kvda_ctrl/ctrl_state.h"

extern "C" {

KVDA_API void KVDA_CALL kvda_set_init_callback(kvda_init_callback_t fn) {
  kvda::ctrl::user_init = fn;
}

KVDA_API void KVDA_CALL kvda_set_eeprom_callback(kvda_eeprom_callback_t fn) {
  kvda::ctrl::blank_eeprom_init = fn;
}

}  // extern "C"
