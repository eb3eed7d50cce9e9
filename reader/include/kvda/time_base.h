// Pairs the stream's frames with the host's clocks. Each look at the ring gives a frame count
// and the time just after it was read; the rack published those frames a little before, and the
// host's scheduling adds delays of its own, never advances. So in each short span of time only
// the earliest-looking look is kept, and a least-squares line through those gives every frame
// its time: when the host received it.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "kvda/reader.h"

namespace kvda::reader {

class TimeBase {
 public:
  // nominal_rate: frames per second the clock divisor gives; span_s: the length of the spans
  // whose earliest look is kept; window_s: how far back the running fit looks.
  explicit TimeBase(double nominal_rate, double span_s = 0.1, double window_s = 60);

  // A look: `frame` frames of the stream had been published when the clocks read these values.
  void add(uint64_t frame, int64_t monotonic_ns, int64_t realtime_ns);
  // After a break in the frame numbering that the host's time had to bridge (an estimate): the
  // running fit starts again from the new looks, and the whole fit gives the looks after the
  // break an offset of their own while they share its rate.
  void restart();

  // The running fit over the window (valid once two spans are in).
  const TimeFit &fit() const { return fit_; }
  // The fit over every span kept since the start, for the file; its offset is that of the
  // looks before the first break.
  TimeFit whole_fit() const;
  // The earliest look of every span so far, in order.
  const std::vector<TimePoint> &points() const { return points_; }

 private:
  TimeFit fit_over(size_t from) const;
  void close_span();

  double nominal_;
  int64_t span_ns_;
  int64_t window_ns_;
  std::vector<TimePoint> points_;  // every closed span's earliest look
  size_t window_start_ = 0;        // first point of points_ inside the window
  std::vector<size_t> breaks_;     // first point of points_ after each restart
  bool have_open_ = false;
  TimePoint open_{};       // the earliest look of the span still open
  int64_t open_span_ = 0;  // the open span's number on the grid
  TimeFit fit_;
};

}  // namespace kvda::reader
