// Simulated racks as the tests describe them: a module slot of a given model, a blank EEPROM,
// and a rack of a given version with some slots filled.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "kvda/sim/rack.h"

namespace kvda::test {

inline kvda::sim::SlotConfig module_slot(int type, int variant, const std::string &serial) {
  kvda::sim::SlotConfig s;
  s.kind = kvda::sim::SlotKind::module;
  s.type = static_cast<std::uint8_t>(type);
  s.variant = static_cast<std::uint8_t>(variant);
  s.serial = serial;
  return s;
}

inline kvda::sim::SlotConfig blank_slot() {
  kvda::sim::SlotConfig s;
  s.kind = kvda::sim::SlotKind::blank;
  return s;
}

// A rack of the given version with the listed (slot, configuration) pairs, the rest absent.
inline kvda::sim::RackConfig rack_with(
    int version, std::initializer_list<std::pair<int, kvda::sim::SlotConfig>> slots) {
  kvda::sim::RackConfig cfg;
  cfg.version = version;
  for (const auto &s : slots)
    cfg.slots[s.first] = s.second;
  return cfg;
}

}  // namespace kvda::test
