// Reads a version-2 ring as an application does and checks every frame against the expected
// stream: frames in order, each exactly what the rack sent, every missing frame told by the GAP
// pairs before the next, sync markers only at frames with header 0. A gap of unknown length is
// counted (the soak's rate and arrival times should tell every gap).
#pragma once

#include <cstdint>
#include <vector>

#include "expected_v2.h"
#include "kvda.h"

namespace kvda::soak {

struct V2Tally {
  std::uint64_t frames = 0;        // frames read
  std::uint64_t missing = 0;       // frames the GAP pairs told missing
  std::uint64_t unknown_gaps = 0;  // GAP_UNKNOWN pairs
  std::uint64_t mismatches = 0;    // data words that are not the rack's
  std::uint64_t sync_markers = 0;
  std::uint64_t bad_markers = 0;  // elsewhere than at a frame start, or a bad payload
};

class RingCheckerV2 {
 public:
  RingCheckerV2(const std::uint32_t *ring, int entries) : ring_(ring), mask_(entries - 1) {}

  // A new stream starts at the current write index; its first published frame is one of the
  // first few the rack sent (the receiver may take a couple to find the frames).
  void begin_stream(const ExpectedV2 *expected, int read_index);
  long read_up_to(int end);
  const V2Tally &tally() const { return tally_; }

 private:
  void finish_frame();
  const std::uint32_t *ring_;
  int mask_;
  int read_ = 0;
  const ExpectedV2 *expected_ = nullptr;
  std::vector<std::uint32_t> frame_, want_;
  std::vector<std::uint32_t> pending_markers_;  // payloads before the frame being read
  bool marker_payload_next_ = false;
  bool started_ = false;
  std::uint64_t next_ = 0;  // the rack's number of the next frame
  V2Tally tally_;
  int reported_ = 0;
};

}  // namespace kvda::soak
