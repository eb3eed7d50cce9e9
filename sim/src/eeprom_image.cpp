// Builds each slot's EEPROM memory (header, calibration pairs, 0xFF beyond) and keeps it in an
// optional file so that write-backs survive a restart of the simulator.
#include "eeprom_image.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "wire.h"

namespace kvda::sim {

// Turns a slot's configuration into the calibration pairs its hardware has and the EEPROM bytes
// that describe it, and moves those bytes to and from a text file. true_calibration() supplies the
// pairs that make_eeprom() writes behind a 16-byte header. load_eeprom_file() lays saved bytes
// over memories that are already built, so it has to run after them. A slot of unknown type
// behaves as type 10, variant 1, but its EEPROM gets the header only.
const ModelInfo &hardware_model(const SlotConfig &slot) {
  const ModelInfo *m = find_model(slot.type, slot.variant);
  return m ? *m : *find_model(10, 1);
}

std::vector<float> true_calibration(const SlotConfig &slot) {
  const ModelInfo &m = hardware_model(slot);
  const bool known = find_model(slot.type, slot.variant) != nullptr;
  const bool calibrated = known && slot.kind == SlotKind::module;
  // Only a module of a known type gets deviating pairs; the others keep the nominal table.
  // slot.calibration then replaces values by position, element 0 being the first scale and element
  // 1 its offset.
  std::vector<float> pairs = range_table_pairs(m, known ? slot.variant : 1, calibrated);
  for (size_t i = 0; i < slot.calibration.size() && i < pairs.size(); ++i) {
    pairs[i] = slot.calibration[i];
  }
  return pairs;
}

std::vector<uint8_t> make_eeprom(const SlotConfig &slot, const std::vector<float> &pairs) {
  if (slot.kind == SlotKind::absent) return {};
  std::vector<uint8_t> mem(kEepromSize, 0xFF);
  if (slot.kind == SlotKind::blank) return mem;
  for (size_t i = 0; i < 16; ++i)
    mem[i] = 0;
  mem[0] = slot.type;
  mem[1] = slot.variant;
  for (size_t i = 0; i < slot.serial.size() && i < 14; ++i) {
    mem[2 + i] = static_cast<uint8_t>(slot.serial[i]);
  }
  if (find_model(slot.type, slot.variant) == nullptr) return mem;  // header only
  for (size_t i = 0; i < pairs.size() && 16 + 4 * i + 4 <= mem.size(); ++i) {
    wire::put_le_float(&mem[16 + 4 * i], pairs[i]);
  }
  // These change the stored copy alone, so the EEPROM can disagree with the pairs passed in. Pair
  // 3 lands at bytes 40 and 44; a pair outside the table is skipped.
  for (const auto &[pair, value] : slot.stored_pairs) {
    if (2 * pair + 1 >= pairs.size()) continue;
    wire::put_le_float(&mem[16 + 8 * pair], value.first);
    wire::put_le_float(&mem[16 + 8 * pair + 4], value.second);
  }
  return mem;
}

bool load_eeprom_file(const std::string &path, std::array<std::vector<uint8_t>, 8> *eeproms,
                      std::string *error) {
  std::ifstream in(path);
  if (!in) return true;  // nothing stored yet
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word, hex;
    int slot = -1;
    if (!(ls >> word) || word != "slot") continue;
    if (!(ls >> slot >> hex) || slot < 0 || slot > 7 || hex.size() % 2 != 0) {
      if (error) *error = "malformed line in " + path;
      return false;
    }
    std::vector<uint8_t> &mem = (*eeproms)[slot];
    if (mem.empty()) continue;  // the slot is absent now
    // A shorter line leaves the rest of the memory as built, and digits past its end are ignored.
    for (size_t i = 0; i < hex.size() / 2 && i < mem.size(); ++i) {
      unsigned v = 0;
      if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) {
        if (error) *error = "malformed hex in " + path;
        return false;
      }
      mem[i] = static_cast<uint8_t>(v);
    }
  }
  return true;
}

bool save_eeprom_file(const std::string &path, const std::array<std::vector<uint8_t>, 8> &eeproms,
                      std::string *error) {
  // Writing beside the target and renaming at the end leaves the old file intact when a write
  // fails. The inner block closes the stream before the rename.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) {
      if (error) *error = "cannot write " + tmp;
      return false;
    }
    out << "# kvda-racksim EEPROM contents\n";
    static const char kHex[] = "0123456789abcdef";
    for (int s = 0; s < 8; ++s) {
      if (eeproms[s].empty()) continue;
      std::string hex;
      hex.reserve(2 * eeproms[s].size());
      for (uint8_t b : eeproms[s]) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
      }
      out << "slot " << s << ' ' << hex << '\n';
    }
    if (!out.flush()) {
      if (error) *error = "cannot write " + tmp;
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot replace " + path;
    return false;
  }
  return true;
}

}  // namespace kvda::sim
