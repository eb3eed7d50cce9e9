// Layout table of the throughput benchmark and its translation into a simulated rack and into
// the slot records that the library's receiver reads.
#include "stream_layout.h"

namespace kvda::bench {

namespace {

// Model 10a: 16-bit converter; model 17: 18-bit converter, the only one fast enough for the
// rack's smallest divisor, so the others are decimated beside it.
constexpr SlotSpec kModel10a{10, 1, 16, 16, false};
constexpr SlotSpec kModel17{17, 0, 18, 16, false};
constexpr SlotSpec kModel10aDecimated{10, 1, 16, 16, true};

StreamLayout eight_of(const char *name, int version, int divisor, const SlotSpec &module) {
  return StreamLayout{
      name, version, divisor, {module, module, module, module, module, module, module, module}};
}

}  // namespace

std::uint16_t StreamLayout::mask() const {
  std::uint16_t m = 0;
  for (int s = 0; s < 8; ++s) {
    if (slots[s].type != 0) m = static_cast<std::uint16_t>(m | 1u << s);
  }
  return m;
}

std::uint16_t StreamLayout::decimated_mask() const {
  std::uint16_t m = 0;
  for (int s = 0; s < 8; ++s) {
    if (slots[s].type != 0 && slots[s].decimated) m = static_cast<std::uint16_t>(m | 1u << s);
  }
  return m;
}

double realtime_rate(const StreamLayout &layout) {
  const double frames = layout.version >= 3 ? 64.0 : kV2FramesPerDatagram;
  return 48e6 / layout.divisor / frames;
}

bool find_layout(const std::string &name, StreamLayout *out) {
  if (name == "16bit") {
    // Eight 16-bit slots at the full rate: the widest packet with no slot skipping frames.
    *out = eight_of("16bit", 3, 48, kModel10a);
  } else if (name == "18bit") {
    *out = eight_of("18bit", 3, 48, kModel17);
  } else if (name == "decimated") {
    *out = eight_of("decimated", 3, 48, kModel17);
    for (int s = 4; s < 8; ++s)
      out->slots[s] = kModel10aDecimated;
  } else if (name == "v2") {
    // A version-2 rack runs at its base divisor at best.
    *out = eight_of("v2", 2, 192, kModel10a);
  } else {
    return false;
  }
  return true;
}

kvda::sim::RackConfig rack_config(const StreamLayout &layout, bool realtime) {
  kvda::sim::RackConfig cfg;
  cfg.version = layout.version;
  cfg.realtime = realtime;
  for (int s = 0; s < 8; ++s) {
    const SlotSpec &module = layout.slots[s];
    if (module.type == 0) continue;
    kvda::sim::SlotConfig &slot = cfg.slots[s];
    slot.kind = kvda::sim::SlotKind::module;
    slot.type = module.type;
    slot.variant = module.variant;
    slot.serial = "TP-" + std::to_string(s);
    for (int c = 0; c < 32; ++c) {
      slot.signals[c] = kvda::sim::Signal{kvda::sim::Signal::sine, 1.0, 5.0 + c, 0.0};
    }
  }
  return cfg;
}

void fill_records(const StreamLayout &layout, kvda_slot_t records[8]) {
  for (int s = 0; s < 8; ++s) {
    const SlotSpec &module = layout.slots[s];
    kvda_slot_t &r = records[s];
    r.type = module.type;
    r.variant = module.variant;
    r.adc_bits = static_cast<std::uint8_t>(module.adc_bits);
    r.num_channels = static_cast<std::uint8_t>(module.type != 0 ? module.num_channels : 0);
    r.flags = static_cast<std::uint16_t>(module.decimated ? (r.flags | 0x100) : (r.flags & ~0x100));
  }
}

}  // namespace kvda::bench
