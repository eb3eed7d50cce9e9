// Reading the rack's description out of the library's exported table, clock and inventory.
#include "kvda/rack_info.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "kvda/reader.h"

namespace kvda::reader {

std::string printable(const std::string &text) {
  std::string out = text;
  for (char &c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) c = '?';
  }
  return out;
}

// Variants 1 to 26 become letters, larger ones a number: type 30 gives "kvda30b" for variant 2 and
// "kvda30#27" for variant 27. Zero or less adds nothing.
std::string model_name(int type, int variant) {
  std::string name = "kvda" + std::to_string(type);
  if (variant > 0 && variant < 27) name += static_cast<char>('a' + variant - 1);
  if (variant >= 27) name += "#" + std::to_string(variant);
  return name;
}

std::string unit_name(int exponent) {
  if (exponent == 0) return "V";
  if (exponent == -3) return "mV/V";
  return "x1e" + std::to_string(exponent);
}

// "RT_RACK_v3" gives 3; text that does not match, even empty, gives 1, which library_layout treats
// as a frame stream.
int rack_version_of(const std::string &identification) {
  int version = 0;
  if (std::sscanf(identification.c_str(), "RT_RACK_v%d", &version) == 1) return version;
  return 1;
}

std::string identification_of(const std::string &inventory) {
  static const char prefix[] = "Device: ";
  const size_t at = inventory.find(prefix);
  if (at == std::string::npos) return "";
  // sizeof counts the terminating null of the prefix, hence the minus one.
  const size_t from = at + sizeof prefix - 1;
  // Without a newline find returns npos, the count stays huge and substr stops at the end of the
  // text.
  return inventory.substr(from, inventory.find('\n', from) - from);
}

// -1 stands for a slot with no such line; if a slot is named twice, the later line wins.
std::array<int, 8> unknown_modules_of(const std::string &inventory) {
  std::array<int, 8> unknown;
  unknown.fill(-1);
  std::istringstream lines(inventory);
  std::string line;
  while (std::getline(lines, line)) {
    int type = 0, slot = 0;
    // The slot number comes from text, so it is checked before it indexes the array.
    if (std::sscanf(line.c_str(), "Unknown module type %d @ slot %d", &type, &slot) == 2 &&
        slot >= 0 && slot < 8) {
      unknown[slot] = type;
    }
  }
  return unknown;
}

SlotInfo read_slot_info(int slot, const kvda_slot_t &r) {
  SlotInfo s;
  s.slot = slot;
  s.present = r.type != 0;
  if (!s.present) return s;
  s.type = r.type;
  s.variant = r.variant;
  s.model = model_name(r.type, r.variant);
  // The serial may fill its array with no terminating null, so strnlen bounds the read.
  s.serial = printable(std::string(r.serial, strnlen(r.serial, sizeof r.serial)));
  s.adc_bits = r.adc_bits;
  s.channels = r.num_channels;
  s.max_channels = r.max_channels;
  s.min_divisor = r.min_divisor;
  s.sample_rate = r.sample_rate;
  s.decimated = (r.flags & 0x100) != 0;
  for (int i = 0; i < r.num_ranges && r.ranges != nullptr; ++i) {
    s.ranges.push_back(RangeLimits{r.ranges[i].lo, r.ranges[i].hi, r.ranges[i].exponent});
  }
  for (int c = 0; c < r.num_channels && c < 32; ++c)
    s.channel_range.push_back(r.channel[c].range);
  // Goes over the pairs of max_channels, not just the active channels: 8 channels with 4 ranges
  // give 32 pairs.
  for (int i = 0; r.calibration != nullptr && i < r.max_channels * r.num_ranges; ++i) {
    ++s.calibration_pairs;
    if (!usable_calibration(r.calibration[i].scale, r.calibration[i].offset)) ++s.unusable_pairs;
  }
  return s;
}

// Trailing newlines and spaces go, but only newlines at the front, so leading indentation stays.
std::string library_message() {
  std::string text(kvda_message, strnlen(kvda_message, sizeof kvda_message));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  const size_t first = text.find_first_not_of('\n');
  return first == std::string::npos ? std::string() : text.substr(first);
}

RackInfo read_rack_info(const std::string &address, const std::string &inventory) {
  RackInfo info;
  info.address = address;
  info.inventory = inventory;
  info.identification = printable(identification_of(info.inventory));
  info.rack_version = rack_version_of(info.identification);
  info.library_version = kvda_version;
  info.divisor = kvda_get_clock(&info.base_clock, &info.min_divisor, &info.max_divisor);
  const std::array<int, 8> unknown = unknown_modules_of(info.inventory);
  for (int s = 0; s < 8; ++s) {
    info.slots[s] = read_slot_info(s, kvdcfg[s]);
    // The inventory's unknown type is used only where the library's table shows the slot empty.
    if (!info.slots[s].present) info.slots[s].unknown_type = unknown[s];
  }
  return info;
}

}  // namespace kvda::reader
