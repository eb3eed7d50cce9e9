// A description of the connected rack gathered from the library after kvda_init: the
// identification text, the rack version, the clock and one entry per slot, read from the
// exported table, the clock and the inventory text that kvda_init leaves in kvda_message.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kvda.h"

namespace kvda::reader {

struct RangeLimits {
  float lo = 0, hi = 0;
  int exponent = 0;
};

struct SlotInfo {
  int slot = 0;
  bool present = false;
  int unknown_type = -1;  // type code of a module the library did not recognise, else -1
  int type = 0;
  int variant = 0;
  std::string model;
  std::string serial;
  int adc_bits = 0;
  int channels = 0;
  int max_channels = 0;
  int min_divisor = 0;
  double sample_rate = 0;
  bool decimated = false;
  std::vector<RangeLimits> ranges;
  std::vector<int> channel_range;  // selected range of each active channel
  // The calibration pairs of every channel and range, and those of them that cannot turn codes
  // into values (see usable_calibration); no pairs at all without a calibration table.
  int calibration_pairs = 0;
  int unusable_pairs = 0;
};

struct RackInfo {
  std::string address;
  std::string identification;
  int rack_version = 0;
  std::string library_version;
  std::string inventory;
  double base_clock = 0;
  int divisor = 0, min_divisor = 0, max_divisor = 0;
  std::array<SlotInfo, 8> slots;
  double frame_rate() const { return divisor > 0 ? base_clock / divisor : 0; }
};

// `inventory` is what kvda_init left in kvda_message.
RackInfo read_rack_info(const std::string &address, const std::string &inventory);
// The library's message buffer as a string, without the line breaks around it: the inventory
// right after kvda_init, or the reason of the last failure.
std::string library_message();
SlotInfo read_slot_info(int slot, const kvda_slot_t &record);

// Text from the rack with every byte outside printable ASCII replaced by '?': serial numbers
// and the identification text come from the network and may hold anything.
std::string printable(const std::string &text);
// "kvda10a" for type 10, variant 1.
std::string model_name(int type, int variant);
// The unit of a range's values from its table's power-of-ten tag: "V" for the voltage inputs
// (0), "mV/V" (millivolts per volt of excitation) for the bridge module's table (-3), and
// "x1e<exponent>" for a tag without a known unit.
std::string unit_name(int exponent);
// The version the library reads from an identification text; 1 when it has none.
int rack_version_of(const std::string &identification);
// The identification text from the inventory that kvda_init leaves ("Device: ..." line).
std::string identification_of(const std::string &inventory);
// Slot -> type code of the "Unknown module type T @ slot S" lines of an inventory.
std::array<int, 8> unknown_modules_of(const std::string &inventory);

}  // namespace kvda::reader
