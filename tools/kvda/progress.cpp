// Drawing the progress line with a carriage return, so it overwrites itself.
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace kvda::tool {

// Redraws a single line on standard error in place. update() limits the pace and notes that a line
// was drawn; finish() forces a last redraw and ends the line only if there was one.
bool stderr_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

Progress::Progress(bool enabled, uint64_t target_frames)
    : enabled_(enabled), target_(target_frames) {}

void Progress::update(double elapsed_s, uint64_t frames, uint64_t lost_packets, bool now) {
  // last_ starts at -1, so the first call draws even at 0 s.
  if (!enabled_ || (!now && elapsed_s - last_ < 0.2)) return;
  last_ = elapsed_s;
  constexpr int kWidth = 24;
  // Without a target the bar stays empty. 300 of 1200 frames fill 6 of 24 cells; the cap at 1
  // keeps the count of dots from going negative.
  const double done = target_ ? std::min(1.0, static_cast<double>(frames) / target_) : 0;
  const int filled = static_cast<int>(done * kWidth);
  const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '.');
  const double rate = elapsed_s > 0 ? frames / elapsed_s : 0;
  char writer[64] = "";
  if (queue_ >= 0) {
    std::snprintf(writer, sizeof writer, "  queue %.0f%%  writer %.0fx", queue_ * 100, headroom_);
  }
  std::fprintf(stderr, "\r[%s] %3.0f%%  %6.1f s  %llu frames  %.0f frames/s  lost %llu%s   ",
               bar.c_str(), done * 100, elapsed_s, static_cast<unsigned long long>(frames), rate,
               static_cast<unsigned long long>(lost_packets), writer);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::finish(double elapsed_s, uint64_t frames, uint64_t lost_packets) {
  if (drawn_) update(elapsed_s, frames, lost_packets, true);
  if (drawn_) std::fputc('\n', stderr);
  drawn_ = false;
}

}  // namespace kvda::tool
