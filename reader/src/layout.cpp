// The stream's layout from the library's table and clock: one entry per occupied slot with its
// channels, ranges and calibration pairs, and the frame clock that fixes every slot's row rate.
#include <cmath>
#include <limits>

#include "kvda/rack_info.h"
#include "kvda/reader.h"

namespace kvda::reader {

std::vector<SlotLayout> slot_layouts(const kvda_slot_t table[8]) {
  std::vector<SlotLayout> slots;
  for (int s = 0; s < 8; ++s) {
    const kvda_slot_t &r = table[s];
    if (r.type == 0) continue;
    const SlotInfo info = read_slot_info(s, r);
    if (r.calibration == nullptr || r.ranges == nullptr || r.num_channels == 0) {
      throw Error("slot " + std::to_string(s) + " has no calibration data");
    }
    SlotLayout l;
    l.slot = s;
    l.type = r.type;
    l.variant = r.variant;
    l.model = info.model;
    l.serial = info.serial;
    l.adc_bits = r.adc_bits;
    l.channels = r.num_channels;
    l.max_channels = r.max_channels;
    l.min_divisor = r.min_divisor;
    l.decimated = info.decimated;
    l.library_sample_rate = r.sample_rate;
    for (int c = 0; c < r.num_channels; ++c) {
      ChannelSetting ch;
      ch.range = r.channel[c].range;
      const kvda_range_t &range = r.ranges[ch.range];
      ch.lo = range.lo;
      ch.hi = range.hi;
      ch.exponent = range.exponent;
      const kvda_calibration_t &pair = r.calibration[c * r.num_ranges + ch.range];
      ch.scale = pair.scale;
      ch.offset = pair.offset;
      l.channel.push_back(ch);
    }
    slots.push_back(std::move(l));
  }
  return slots;
}

Layout library_layout(int rack_version, uint32_t ring_samples) {
  Layout layout;
  layout.rack_version = rack_version;
  layout.kind = rack_version >= 3 ? StreamKind::packets : StreamKind::frames;
  double base_clock = 0;
  int min_divisor = 0, max_divisor = 0;
  layout.divisor = kvda_get_clock(&base_clock, &min_divisor, &max_divisor);
  layout.frame_rate = layout.divisor > 0 ? base_clock / layout.divisor : 0;
  layout.ring_samples = ring_samples;
  layout.slots = slot_layouts(kvdcfg);
  // The time base of each slot follows from the frames its rows span: the receiver takes a
  // decimated slot's word from every second frame whatever the slot's own divisor.
  for (SlotLayout &s : layout.slots) {
    const double frames_per_row =
        layout.kind == StreamKind::packets ? s.frames_per_row() : s.channels;
    s.sample_rate = layout.frame_rate / frames_per_row;
  }
  return layout;
}

bool usable_calibration(float scale, float offset) {
  return std::isfinite(scale) && scale != 0 && std::isfinite(offset);
}

float code_value(uint32_t code, const ChannelSetting &channel) {
  if (code == kMissingCode) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(code) * channel.scale + channel.offset;
}

void code_values(const std::vector<ChannelSetting> &channels, const uint32_t *codes, size_t rows,
                 float *out) {
  const size_t n = channels.size();
  for (size_t r = 0; r < rows; ++r) {
    const uint32_t *row = codes + r * n;
    float *values = out + r * n;
    for (size_t c = 0; c < n; ++c)
      values[c] = code_value(row[c], channels[c]);
  }
}

}  // namespace kvda::reader
