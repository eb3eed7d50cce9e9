// What the simulated rack sends in a version-3 stream, word by word, as the ring should hold it:
// built from the rack's configuration and the register blocks the library wrote, with the
// simulator's own signal model, so that every data word of the ring can be checked.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kvda/sim/rack.h"
#include "signals.h"

namespace kvda::soak {

class ExpectedStream {
 public:
  // Reads the slot blocks (channel counts, ranges), the clock and the decimated slots from the
  // rack as the library left them, and the stream's slot mask.
  ExpectedStream(const kvda::sim::Rack &rack, const kvda::sim::RackConfig &cfg);

  // Data words of one packet, and what packet k of a stream (k = 0 its first) should hold.
  int words_per_packet() const { return words_per_packet_; }
  void packet(std::uint64_t k, std::vector<std::uint32_t> *words) const;

  // Word i of a zero packet (one that stands in for a lost packet): slot and channel, code 0.
  std::uint32_t zero_word(int i) const { return zero_words_[static_cast<std::size_t>(i)]; }

 private:
  struct Lane {
    int slot;
    bool decimated;
    kvda::sim::SlotPlan plan;
  };
  std::vector<Lane> lanes_;
  double frame_time_ = 0;
  int words_per_packet_ = 0;
  std::vector<std::uint32_t> zero_words_;
};

}  // namespace kvda::soak
