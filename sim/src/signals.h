// Turns each channel's configured signal into converter codes through the channel's selected
// range and the module's true calibration pair, so that converting the codes back with the
// pairs gives the signal; model 85 adds its bridge, balanced by the channel's potentiometer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kvda/sim/models.h"
#include "kvda/sim/rack.h"
#include "slot_decode.h"

namespace kvda::sim {

struct ChannelPlan {
  Signal signal;
  double inv_scale = 1.0;  // codes per input unit
  double offset = 0.0;     // input value of code 0
  double bridge = 0.0;     // model 85: 32768 - gain * (aux - balance point), in codes
};

struct SlotPlan {
  bool present = false;
  int adc_bits = 16;
  int num_channels = 1;
  uint32_t max_code = 0xFFFF;
  uint64_t seed = 0;
  std::array<ChannelPlan, 32> channel{};
};

SlotPlan make_slot_plan(int slot, const SlotConfig &cfg, const std::vector<float> &pairs,
                        const ChannelSetup &setup);

// The signal's value at time t; sample identifies the sample for noise.
double signal_value(const Signal &s, double t, uint64_t noise_key);

// Converter code of one channel at frame number frame (time t), within 0 .. max_code.
uint32_t sample_code(const SlotPlan &p, int channel, uint64_t frame, double t);

}  // namespace kvda::sim
