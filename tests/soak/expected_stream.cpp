// The expected words of the soak's stream: the simulator's slot plans from its true
// calibration and the decoded slot blocks, evaluated per frame exactly as its encoder does.
#include "expected_stream.h"

#include "eeprom_image.h"
#include "slot_decode.h"

namespace kvda::soak {

namespace {

constexpr int kFrames = 64;
constexpr double kBaseClock = 48e6;

std::uint32_t data_word(int slot, int channel, std::uint32_t code) {
  return static_cast<std::uint32_t>(slot) << 29 | static_cast<std::uint32_t>(channel) << 24 | code;
}

}  // namespace

ExpectedStream::ExpectedStream(const kvda::sim::Rack &rack, const kvda::sim::RackConfig &cfg) {
  using namespace kvda::sim;
  const std::array<uint16_t, 32> command = rack.register_block(8);
  int divisor = command[0] & 0x7FFF;
  if (divisor < 48) divisor = 48;
  frame_time_ = divisor / kBaseClock;
  const std::uint16_t mask = rack.stream_mask();
  for (int s = 0; s < 8; ++s) {
    if ((mask & (1u << s)) == 0) continue;
    const SlotConfig &sc = cfg.slots[s];
    const ModelInfo &model = hardware_model(sc);
    ChannelSetup setup = default_setup(model);
    decode_slot_block(model, rack.register_block(s), &setup);
    const bool decimated = (command[2] & (1u << s)) != 0;
    lanes_.push_back(Lane{s, decimated, make_slot_plan(s, sc, true_calibration(sc), setup)});
  }
  std::vector<std::uint32_t> first;
  packet(0, &first);
  words_per_packet_ = static_cast<int>(first.size());
  zero_words_.resize(first.size());
  for (std::size_t i = 0; i < first.size(); ++i)
    zero_words_[i] = first[i] & 0xFF000000u;
}

void ExpectedStream::packet(std::uint64_t k, std::vector<std::uint32_t> *words) const {
  words->clear();
  for (int f = 0; f < kFrames; ++f) {
    const std::uint64_t frame = k * kFrames + static_cast<std::uint64_t>(f);
    for (const Lane &lane : lanes_) {
      // A decimated slot holds each sample for two frames and has a word in both; the ring
      // keeps the even one. Its channel steps every second frame.
      if (lane.decimated && (f & 1) != 0) continue;
      const std::uint64_t sample_frame = lane.decimated ? (frame & ~1ull) : frame;
      const std::uint64_t step = lane.decimated ? frame / 2 : frame;
      const int channel =
          static_cast<int>(step & static_cast<std::uint64_t>(lane.plan.num_channels - 1));
      const std::uint32_t code = kvda::sim::sample_code(
          lane.plan, channel, sample_frame, static_cast<double>(sample_frame) * frame_time_);
      words->push_back(data_word(lane.slot, channel, code));
    }
  }
}

}  // namespace kvda::soak
