// The stream layouts the throughput benchmark runs: which module sits in each slot, how many
// channels it scans, whether it is decimated, and the rack configuration and slot records that
// go with them, so the simulator's encoding and the library's decoding agree.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "kvda.h"
#include "kvda/sim/rack.h"

namespace kvda::bench {

struct SlotSpec {
  std::uint8_t type = 0;  // 0: absent
  std::uint8_t variant = 0;
  int adc_bits = 16;
  int num_channels = 16;
  bool decimated = false;
};

struct StreamLayout {
  std::string name;
  int version = 3;
  int divisor = 48;  // the rack's clock divisor for this layout
  std::array<SlotSpec, 8> slots{};
  std::uint16_t mask() const;
  std::uint16_t decimated_mask() const;
};

// Frames per version-2 datagram, the simulator's default framing.
constexpr int kV2FramesPerDatagram = 32;

// Datagrams per second that the layout's rack sends in real time: 64-frame packets (version 3)
// or 32-frame datagrams (version 2) at 48 MHz / divisor frames per second.
double realtime_rate(const StreamLayout &layout);

// "16bit", "18bit", "decimated" (version 3) and "v2" (version 2 at divisor 192); false for an
// unknown name.
bool find_layout(const std::string &name, StreamLayout *out);

// The simulated rack that sends this layout (version, modules, sine signals).
kvda::sim::RackConfig rack_config(const StreamLayout &layout, bool realtime);

// The slot records the receiver decodes with: type, adc_bits, num_channels, decimated flag.
void fill_records(const StreamLayout &layout, kvda_slot_t records[8]);

}  // namespace kvda::bench
