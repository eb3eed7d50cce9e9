// The expected words of the soak's version-2 stream, from the simulator's frame encoder.
#include "expected_v2.h"

#include "eeprom_image.h"
#include "kvda.h"
#include "slot_decode.h"
#include "stream_format.h"

namespace kvda::soak {

// The library must have filled kvdcfg before this runs: the plans come from the rack's register
// blocks, but words_per_frame_ and frame() go by kvdcfg.
ExpectedV2::ExpectedV2(const kvda::sim::Rack &rack, const kvda::sim::RackConfig &cfg) {
  using namespace kvda::sim;
  divisor_ = rack.register_block(8)[0] & 0x7FFF;
  if (divisor_ < 48) divisor_ = 48;
  for (int s = 0; s < 8; ++s) {
    const SlotConfig &sc = cfg.slots[s];
    if (sc.kind != SlotKind::module) continue;
    const ModelInfo &model = hardware_model(sc);
    ChannelSetup setup = default_setup(model);
    decode_slot_block(model, rack.register_block(s), &setup);
    plans_[static_cast<std::size_t>(s)] = make_slot_plan(s, sc, true_calibration(sc), setup);
    if (kvdcfg[s].type != 0) ++words_per_frame_;
  }
}

void ExpectedV2::frame(std::uint64_t n, std::vector<std::uint32_t> *words) const {
  std::uint8_t bytes[kvda::sim::kV2FrameWords * 2];
  kvda::sim::encode_v2_frames(plans_, n, 1, divisor_, bytes);
  const unsigned header = bytes[0] | bytes[1] << 8;
  words->clear();
  for (int s = 0; s < 8; ++s) {
    if (kvdcfg[s].type == 0) continue;
    // After the two header bytes each slot has two, low byte first, occupied or not: slot 3's code
    // is in bytes 8 and 9.
    const std::uint32_t code = bytes[2 + 2 * s] | bytes[3 + 2 * s] << 8;
    // The mask works as a modulo only for a power-of-two channel count: header 37 with 8 channels
    // gives 37 & 7 = 5.
    const std::uint32_t channel = header & (kvdcfg[s].num_channels - 1u) & 0x1Fu;
    words->push_back(static_cast<std::uint32_t>(s) << 29 | channel << 24 | code);
  }
}

}  // namespace kvda::soak
