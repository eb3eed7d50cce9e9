// What the simulated rack sends in a version-2 stream, frame by frame, as the ring should hold
// it: the simulator's own encoder run for one frame, decoded with the slot records the library
// decodes with, so that every data word of the ring can be checked.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kvda/sim/rack.h"
#include "signals.h"

namespace kvda::soak {

class ExpectedV2 {
 public:
  // Reads the slot blocks and the clock divisor from the rack as the library left them.
  ExpectedV2(const kvda::sim::Rack &rack, const kvda::sim::RackConfig &cfg);

  // The data words of frame n of a stream (n = 0 its first), one per occupied slot.
  void frame(std::uint64_t n, std::vector<std::uint32_t> *words) const;
  int words_per_frame() const { return words_per_frame_; }

  // Whether frame n carries header 0 (counter 0, channel 0), where a sync marker may stand.
  static bool header_zero(std::uint64_t n) { return n % 2039 == 0 && n % 32 == 0; }

 private:
  std::array<kvda::sim::SlotPlan, 8> plans_{};
  int divisor_ = 0;
  int words_per_frame_ = 0;
};

}  // namespace kvda::soak
