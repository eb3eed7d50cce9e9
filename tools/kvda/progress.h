// The progress line of a recording on standard error: elapsed time, frames, frame rate, lost
// packets, the queue to the file and the writer's headroom, and a bar towards the requested
// length. Shown only when standard error is a terminal.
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
  // The recorder's queue to the file (share of its capacity) and the writer's headroom (times
  // real time), shown from the next redraw on.
  void writer_state(double queue_share, double headroom) {
    queue_ = queue_share;
    headroom_ = headroom;
  }

 private:
  bool enabled_;
  uint64_t target_;
  double last_ = -1;
  bool drawn_ = false;
  double queue_ = -1, headroom_ = 0;
};

bool stderr_is_terminal();

}  // namespace kvda::tool
