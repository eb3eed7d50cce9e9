// The constant module data: the five range tables, the four default slot records and the model
// table that turns an EEPROM type code and variant into a slot record's model-specific fields.
#ifndef KVDA_CTRL_MODELS_H
#define KVDA_CTRL_MODELS_H

#include <cstdint>

#include "kvda.h"

namespace kvda::ctrl {

extern const kvda_range_t vda10a_ranges[4];
extern const kvda_range_t vda10_ranges[4];
extern const kvda_range_t vda85_ranges[5];
extern const kvda_range_t vda34_ranges[6];
extern const kvda_range_t vda17_ranges[2];

extern const kvda_slot_t vda10_default_cfg;
extern const kvda_slot_t vda85_default_cfg;
extern const kvda_slot_t vda34_default_cfg;
extern const kvda_slot_t vda17_default_cfg;

// One row of the model table: what a recognised module's record gets on top of its default.
struct model_entry {
  const kvda_slot_t *default_cfg;
  const kvda_range_t *ranges;
  std::uint8_t num_ranges;
  std::uint8_t max_channels;
  std::uint16_t flags;
  std::uint16_t model_divisor;  // smallest clock divisor the model itself supports
};

// The model of a type code and variant (the variant matters for types 10 and 85 only), or null
// for an unknown type code (0 and 255 included).
const model_entry *find_model(int type, int variant);

// Bytes of a module's EEPROM image as the library reads and writes it: the 16-byte header and
// num_ranges x max_channels calibration pairs, twice when flags has KVDA_FLAG_TWO_TABLES.
int eeprom_image_size(const kvda_slot_t &record);

}  // namespace kvda::ctrl

#endif
