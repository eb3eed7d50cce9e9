// Whether a slot's calibration pairs can turn codes into values. A module whose EEPROM image
// could not be read keeps pairs of 0 (scale 0 makes every value the offset), and an image may
// hold NaN or infinite numbers: such pairs give wrong values, never missing ones.
#pragma once

#include <string>

#include "kvda.h"

namespace kvda::tool {

struct CalibrationCheck {
  int pairs = 0;     // pairs of the table in use: every channel, every range
  int unusable = 0;  // of them: scale 0, NaN or infinite, or offset NaN or infinite
  int zero = 0;      // of them: scale and offset both 0, as an image that never arrived
  int first_channel = -1, first_range = -1;  // the first unusable pair
  float first_scale = 0, first_offset = 0;
  bool usable() const { return unusable == 0; }
  bool all_zero() const { return pairs > 0 && zero == pairs; }
  // The image's last pair is 0 while others are not: its read stopped part way.
  bool cut_short = false;
};

CalibrationCheck check_calibration(const kvda_slot_t &record);

// "channel 3, range 1 has scale nan and offset 0"
std::string pair_text(int channel, int range, float scale, float offset);

}  // namespace kvda::tool
