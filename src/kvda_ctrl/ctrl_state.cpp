// Storage of the device-control state and of the exported data objects, with their load values.
#include "kvda_ctrl/ctrl_state.h"

extern "C" {
KVDA_API kvda_slot_t kvdcfg[8];
KVDA_API char kvda_message[1024];
const char *const kvda_version = "3.3";  // exported through its declaration
// Exported on Linux; private variables of the same meaning in the Windows builds.
KVDA_API int kvda_debug = 0;
KVDA_API int kvda_service_mode = 0;
}

namespace kvda::ctrl {

Lifecycle lifecycle = Lifecycle::not_initialised;
int kvda_started = 1;
std::uint16_t clock_divisor = 0;
std::uint16_t min_clkdiv = 0;
std::uint16_t max_clkdiv = 0;
std::uint16_t min_clkdiv_no_dec = 0;
std::uint8_t altera_v3 = 0;
std::uint16_t altera_cmdreg[5] = {0, 0, 0, 0, 0};
std::uint8_t *eeprom_buffer = nullptr;
std::uint8_t *eeproms[8] = {};
std::uint16_t blank_modmask = 0;
int count85 = 0;
int i2c_addr = 0;
kvda_init_callback_t user_init = nullptr;
kvda_eeprom_callback_t blank_eeprom_init = nullptr;
kvda_slot_t shadow_kvdcfg[8];

}  // namespace kvda::ctrl
