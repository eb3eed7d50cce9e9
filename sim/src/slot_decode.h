// Reads a slot register block the way the rack controller does: the channel words name a
// channel and carry its range and option bits, in a layout that depends on the module model.
#pragma once

#include <array>
#include <cstdint>

#include "kvda/sim/models.h"

namespace kvda::sim {

struct ChannelSetup {
  int num_channels = 1;             // active channels, a power of two
  std::array<uint8_t, 32> range{};  // per channel index, below the model's num_ranges
  std::array<uint8_t, 32> aux{};    // model 85: potentiometer value per channel
};

// The setup a module has before its first slot register frame.
ChannelSetup default_setup(const ModelInfo &m);

// Applies the 32 channel words of a slot block to the setup.
void decode_slot_block(const ModelInfo &m, const std::array<uint16_t, 32> &words,
                       ChannelSetup *setup);

}  // namespace kvda::sim
