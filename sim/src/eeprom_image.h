// What a simulated module is made of: the model behind each slot, its true calibration pairs,
// the EEPROM memory that describes it, and the file that keeps EEPROM write-backs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kvda/sim/models.h"
#include "kvda/sim/rack.h"

namespace kvda::sim {

// The model the slot's hardware behaves as: its type if known, else a model 10a.
const ModelInfo &hardware_model(const SlotConfig &slot);

// The pairs the hardware really has (flattened scale,offset in EEPROM order).
std::vector<float> true_calibration(const SlotConfig &slot);

// The slot's EEPROM memory (kEepromSize bytes; empty for an absent slot).
std::vector<uint8_t> make_eeprom(const SlotConfig &slot, const std::vector<float> &pairs);

// EEPROM file: a text file with one "slot <n> <hex bytes>" line per stored slot.
bool load_eeprom_file(const std::string &path, std::array<std::vector<uint8_t>, 8> *eeproms,
                      std::string *error);
bool save_eeprom_file(const std::string &path, const std::array<std::vector<uint8_t>, 8> &eeproms,
                      std::string *error);

}  // namespace kvda::sim
