// The progress line of a recording on standard error: elapsed time, frames, frame rate, lost
// packets and a bar towards the requested length. Shown only when standard error is a terminal.
#pragma once

#include <cstdint>

namespace kvda::tool {

class Progress {
 public:
  Progress(bool enabled, uint64_t target_frames);
  // Redraws at most a few times a second, or now when `now` is set.
  void update(double elapsed_s, uint64_t frames, uint64_t lost_packets, bool now = false);
  // Draws the final state and ends the line, so that the summary starts on a fresh one.
  void finish(double elapsed_s, uint64_t frames, uint64_t lost_packets);

 private:
  bool enabled_;
  uint64_t target_;
  double last_ = -1;
  bool drawn_ = false;
};

bool stderr_is_terminal();

}  // namespace kvda::tool
