// Internal operations of device control shared between its files: module discovery and the
// calibration image (discovery.cpp), the controller clock and start/stop (acquisition.cpp).
// The module's entries (behind kvda_update, kvda_stop, kvda_write_regs ...) are in ctrl_api.h.
#ifndef KVDA_CTRL_OPS_H
#define KVDA_CTRL_OPS_H

#include <cstdint>

#include "kvda.h"
#include "kvda_ctrl/models.h"

namespace kvda::ctrl {

// What discovery hands back to kvda_init: which slots hold a recognised module, where each
// one's EEPROM image lies in the calibration image, and the image's total size in bytes.
struct discovery_result {
  std::uint16_t module_mask;  // bit s set for a recognised module in slot s
  int image_offset[8];        // valid for the slots in module_mask
  int image_size;             // n; 0 when no module was recognised
};

// Reads the eight EEPROM headers and fills the records of the recognised modules, the clock
// bookkeeping (min_clkdiv, min_clkdiv_no_dec), count85, blank_modmask and the inventory lines
// in kvda_message. Expects kvdcfg cleared, min_clkdiv 0x3FFF and min_clkdiv_no_dec 0. Never
// fails: a slot that cannot be read or recognised stays empty.
discovery_result discover_modules(int rack_version, int base_divisor);

// Allocates the zero-filled calibration image (eeprom_buffer) of discovery's size, sets eeproms
// and every occupied record's calibration pointer, and fills each image from the module's
// EEPROM or, for a header that came from the blank-EEPROM callback, from the model's ranges.
// Returns 0, or -1 when the image cannot be allocated (nothing is then set).
int load_calibration_image(const discovery_result &found);

// Makes the image of a module whose EEPROM is blank: pairs from the range table (binary32
// arithmetic, with the model-85 adjustments), copied to every channel and to a second table
// when the model has one, and the record's first 16 bytes as the header. `image` holds
// eeprom_image_size(record) bytes.
void make_blank_image(const kvda_slot_t &record, std::uint8_t *image);

// Applies clock_divisor to every occupied slot (sample_rate, and on version-3 controllers the
// decimation flag and command words 0, 2, 4) and, on version 3, writes command block 8.
// Returns 0 or the negative register-write result.
int set_altera_clocking();

// kvda_start_stop (ctrl_api.h) without its initialisation check, for the stop kvda_init makes
// while it is still initialising: sets (start nonzero) or clears the run bit and, when stopping,
// waits for the stream to go quiet.
int set_run_bit(int start);

}  // namespace kvda::ctrl

#endif
