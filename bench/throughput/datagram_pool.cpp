// Encoding the benchmark's datagram pool with the simulator's encoders and slot plans.
#include "datagram_pool.h"

#include <algorithm>
#include <array>

#include "eeprom_image.h"
#include "signals.h"
#include "slot_decode.h"
#include "stream_format.h"

namespace kvda::bench {

namespace {

// Version-3 packets in the pool: enough distinct content that the receiver does not decode
// the same few kilobytes from its cache over and over.
constexpr std::size_t kV3Packets = 512;
// The version-2 frame counter runs through 2039 values, a prime, so 2039 datagrams of any
// frame count bring it back to where it started.
constexpr int kV2Frames = kV2FramesPerDatagram;
constexpr std::size_t kV2Datagrams = kvda::sim::kV2CounterWrap;

std::array<kvda::sim::SlotPlan, 8> slot_plans(const StreamLayout &layout) {
  const kvda::sim::RackConfig cfg = rack_config(layout, false);
  std::array<kvda::sim::SlotPlan, 8> plans{};
  for (int s = 0; s < 8; ++s) {
    const kvda::sim::SlotConfig &slot = cfg.slots[s];
    if (slot.kind == kvda::sim::SlotKind::absent) continue;
    kvda::sim::ChannelSetup setup = kvda::sim::default_setup(kvda::sim::hardware_model(slot));
    setup.num_channels = layout.slots[s].num_channels;
    plans[s] = kvda::sim::make_slot_plan(s, slot, kvda::sim::true_calibration(slot), setup);
  }
  return plans;
}

}  // namespace

DatagramPool::DatagramPool(const StreamLayout &layout) : version_(layout.version) {
  const std::array<kvda::sim::SlotPlan, 8> plans = slot_plans(layout);
  count_ = version_ >= 3 ? kV3Packets : kV2Datagrams;
  std::vector<std::uint8_t> one(2048);
  for (std::size_t i = 0; i < count_; ++i) {
    std::size_t n;
    if (version_ >= 3) {
      const kvda::sim::V3Layout v3{layout.mask(), layout.decimated_mask()};
      n = kvda::sim::encode_v3_packet(v3, plans, kvda::sim::Faults{}, i,
                                      i * kvda::sim::kFramesPerPacket, layout.divisor, one.data());
    } else {
      n = kvda::sim::encode_v2_frames(plans, i * kV2Frames, kV2Frames, layout.divisor, one.data());
    }
    if (i == 0) {
      size_ = n;
      bytes_.resize(count_ * size_);
    }
    // The size depends only on the layout.
    std::copy(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(size_), data(i));
  }
}

void DatagramPool::set_sequence(std::size_t i, std::uint64_t seq) {
  std::uint8_t *p = data(i);
  for (int b = 0; b < 8; ++b) {
    p[b] = static_cast<std::uint8_t>(seq >> (56 - 8 * b));
  }
}

}  // namespace kvda::bench
