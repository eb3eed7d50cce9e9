// Checking the calibration pairs that the library loaded for a slot.
#include "calibration.h"

#include "info.h"
#include "kvda/reader.h"

namespace kvda::tool {

// Walks the table channel by channel: with 4 ranges, channel 2 range 1 is pair 2 * 4 + 1 = 9.
// Without a table the counts stay 0, so usable() is true and all_zero() false.
CalibrationCheck check_calibration(const kvda_slot_t &r) {
  CalibrationCheck c;
  if (r.calibration == nullptr) return c;
  const int ranges = r.num_ranges;
  for (int ch = 0; ch < r.max_channels; ++ch) {
    for (int range = 0; range < ranges; ++range) {
      const kvda_calibration_t &p = r.calibration[ch * ranges + range];
      ++c.pairs;
      if (p.scale == 0 && p.offset == 0) ++c.zero;
      if (reader::usable_calibration(p.scale, p.offset)) continue;
      // The post-increment makes this true once, so later unusable pairs are counted but do not
      // replace the first.
      if (c.unusable++ == 0) {
        c.first_channel = ch;
        c.first_range = range;
        c.first_scale = p.scale;
        c.first_offset = p.offset;
      }
    }
  }
  if (c.pairs > 0) {
    const kvda_calibration_t &last = r.calibration[c.pairs - 1];
    // Comparing `zero` with `pairs` keeps a table that is zero throughout from counting as cut
    // short.
    c.cut_short = last.scale == 0 && last.offset == 0 && c.zero < c.pairs;
  }
  return c;
}

std::string pair_text(int channel, int range, float scale, float offset) {
  return "channel " + std::to_string(channel) + ", range " + std::to_string(range) + " has scale " +
         number_text(scale) + " and offset " + number_text(offset);
}

}  // namespace kvda::tool
