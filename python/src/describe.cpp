// Building the description dicts; the package turns them into its own objects.
#include "describe.h"

#include <pybind11/stl.h>

#include "library.h"

namespace kvda::python {
namespace {

// The module's fields that the rack description and the stream's layout share.
template <class Module>
void module_fields(const Module &s, py::dict *d) {
  (*d)["type"] = s.type;
  (*d)["variant"] = s.variant;
  (*d)["model"] = text(s.model);
  (*d)["serial"] = text(s.serial);
  (*d)["adc_bits"] = s.adc_bits;
  (*d)["channels"] = s.channels;
  (*d)["max_channels"] = s.max_channels;
  (*d)["min_divisor"] = s.min_divisor;
  (*d)["decimated"] = s.decimated;
}

py::dict slot_dict(const reader::SlotInfo &s) {
  py::dict d;
  d["slot"] = s.slot;
  d["present"] = s.present;
  d["unknown_type"] = s.unknown_type;
  // An empty slot's dict has just the three keys above, so a reader must test "present" before it
  // asks for others.
  if (!s.present) return d;
  module_fields(s, &d);
  d["sample_rate"] = s.sample_rate;
  py::list ranges;
  // Each range becomes (lo, hi, exponent, unit); the order is fixed by position, so changing it
  // breaks code that unpacks the tuple.
  for (const reader::RangeLimits &r : s.ranges)
    ranges.append(py::make_tuple(r.lo, r.hi, r.exponent, reader::unit_name(r.exponent)));
  d["ranges"] = ranges;
  d["channel_ranges"] = py::cast(s.channel_range);
  d["calibration_pairs"] = s.calibration_pairs;
  d["unusable_pairs"] = s.unusable_pairs;
  return d;
}

// Unlike slot_dict() this has no "present" key and adds each channel's limits and calibration,
// enough to turn codes into values from the dict alone.
py::dict recorded_slot_dict(const reader::SlotLayout &s) {
  py::dict d;
  d["slot"] = s.slot;
  module_fields(s, &d);
  d["sample_rate"] = s.sample_rate;
  d["library_sample_rate"] = s.library_sample_rate;
  d["frames_per_row"] = s.frames_per_row();
  py::list channels;
  for (const reader::ChannelSetting &c : s.channel) {
    py::dict ch;
    ch["range"] = c.range;
    ch["lo"] = c.lo;
    ch["hi"] = c.hi;
    ch["exponent"] = c.exponent;
    ch["unit"] = reader::unit_name(c.exponent);
    // A value is code * scale + offset: with scale 0.5 and offset -1, code 10 gives 4.
    ch["scale"] = c.scale;
    ch["offset"] = c.offset;
    channels.append(ch);
  }
  // This key holds the list of channel dicts, while "channels" from module_fields() is a setting
  // of the module. A channel's number is its place in the list, as its dict does not name it.
  d["channel"] = channels;
  return d;
}

}  // namespace

py::dict rack_dict(const reader::RackInfo &info) {
  py::dict d;
  d["address"] = text(info.address);
  d["identification"] = text(info.identification);
  d["rack_version"] = info.rack_version;
  d["library_version"] = text(info.library_version);
  d["inventory"] = text(info.inventory);
  d["base_clock"] = info.base_clock;
  d["divisor"] = info.divisor;
  d["min_divisor"] = info.min_divisor;
  d["max_divisor"] = info.max_divisor;
  // Computed at the moment of the call, so the dict keeps this rate even if the divisor changes
  // later.
  d["frame_rate"] = info.frame_rate();
  py::list slots;
  // Slots reported as not present are listed too, each with its short dict.
  for (const reader::SlotInfo &s : info.slots)
    slots.append(slot_dict(s));
  d["slots"] = slots;
  return d;
}

py::dict layout_dict(const reader::Layout &layout) {
  py::dict d;
  d["rack_version"] = layout.rack_version;
  d["divisor"] = layout.divisor;
  d["frame_rate"] = layout.frame_rate;
  d["ring_samples"] = layout.ring_samples;
  py::list slots;
  // Each entry carries its own number under "slot"; nothing here ties it to the position in the
  // list.
  for (const reader::SlotLayout &s : layout.slots)
    slots.append(recorded_slot_dict(s));
  d["slots"] = slots;
  return d;
}

}  // namespace kvda::python
