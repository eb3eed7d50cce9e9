// Printing the recording summary.
#include "record_summary.h"

#include <algorithm>

#include "info.h"
#include "record_plan.h"

namespace kvda::tool {

namespace {

// The fitted frame rate on the host's clock against the nominal one: a real rack's clock drift.
void print_time_base(std::FILE *out, const RecordingInfo &info, const Outcome &o) {
  const reader::TimeFit &f = o.time;
  // Without a valid fit the rate and residual mean nothing, so the line only says whether there
  // were no host times at all or too few.
  if (!f.valid) {
    if (o.time_points.empty()) {
      std::fprintf(out, "  time base: none (no host times came with the data)\n");
    } else {
      std::fprintf(out, "  time base: too short for a fit (%zu looks)\n", o.time_points.size());
    }
    return;
  }
  // The sign of the ppm figure is always shown, since it tells whether the rack runs fast or slow
  // against its nominal rate. The residual is kept in seconds and scaled to microseconds here.
  std::fprintf(out,
               "  time base: %.3f frames/s on the host's clock, %+.1f ppm against the nominal "
               "%s, residual %.1f us over %zu looks\n",
               f.rate, f.ppm(info.frame_rate), number_text(info.frame_rate).c_str(),
               f.residual_s * 1e6, f.points);
}

// Every time the stream was gone and the recorder connected again.
void print_outages(std::FILE *out, const Outcome &o) {
  // Prints nothing when the stream was never bridged. For a rack recording, finish_outcome() pairs
  // each reconnection with the reason noted when the stream went quiet.
  for (const Outage &g : o.outages) {
    std::fprintf(
        out, "  outage at %s for %.3f s (%s): %llu frames marked reconnect at frame %llu\n",
        utc_text(g.utc_s).c_str(), g.seconds, g.why.c_str(),
        static_cast<unsigned long long>(g.frames), static_cast<unsigned long long>(g.frame));
  }
}

}  // namespace

// Prints from the finished outcome without changing it. The first lines, up to the markers, always
// appear; what follows depends on how the recording ended, what was lost and whether a reason was
// noted.
void print_summary(std::FILE *out, const RecordingInfo &info, const Outcome &o,
                   const std::string &files, const char *format) {
  std::fprintf(out, "Recorded %s (%s): %s\n", files.c_str(), format, end_name(o.end));
  // The start as the time base tells it, once there is one.
  const std::string started = o.time.valid ? utc_text(o.time.utc_s) : info.start_utc;
  std::fprintf(out, "  %.3f s, %llu frames at %s frames/s (clock divisor %d), started %s\n",
               o.seconds, static_cast<unsigned long long>(o.frames),
               number_text(info.frame_rate).c_str(), info.divisor, started.c_str());
  print_time_base(out, info, o);
  // `rows` runs parallel to the slots by index, and a slot without an entry in it prints 0 rows.
  for (size_t i = 0; i < info.slots.size(); ++i) {
    const SlotLayout &s = info.slots[i];
    std::fprintf(out, "  slot %d  %-8s %-14s %2d channels x %llu rows at %s Hz\n", s.slot,
                 s.model.c_str(), s.serial.c_str(), s.channels,
                 static_cast<unsigned long long>(i < o.rows.size() ? o.rows[i] : 0),
                 number_text(s.sample_rate).c_str());
  }
  std::fprintf(out, "  packets %ld, lost %u, out of order %u, status counters %u %u %u %u\n",
               o.stats.packets, o.stats.lost_packets, o.stats.out_of_order, o.stats.status1,
               o.stats.status2, o.stats.status3, o.stats.status4);
  // The marker kind serves as the index into the counts, and the cast gives the type that %llu
  // needs.
  const auto count = [&](MarkerKind k) {
    return static_cast<unsigned long long>(o.markers[static_cast<int>(k)]);
  };
  std::fprintf(out, "  markers: %llu sync, %llu external sync low, %llu external sync high\n",
               count(MarkerKind::sync), count(MarkerKind::ext_low), count(MarkerKind::ext_high));
  // Only a failed recording gets this line; one that was interrupted is told by the end name in
  // the first line.
  if (o.end == Outcome::End::failed) {
    std::fprintf(out, "  INCOMPLETE: the recording failed after %llu of the %llu frames asked\n",
                 static_cast<unsigned long long>(o.frames),
                 static_cast<unsigned long long>(info.frames_requested));
  }
  if (!o.gaps.any()) {
    // A failed recording is missing frames that were asked for, even without a gap, so it does not
    // claim that nothing was lost.
    if (o.end != Outcome::End::failed) std::fprintf(out, "  no data lost\n");
  } else {
    // Overrun frames include those the recorder dropped, which are told apart.
    const uint64_t overwritten =
        o.gaps.overrun_frames - std::min(o.gaps.overrun_frames, o.dropped_frames);
    // With 500 overrun frames of which the recorder dropped 200, this prints 300 as overwritten,
    // and the 200 follow below with their own remedy. The min() above keeps the unsigned
    // subtraction from wrapping: 100 overrun and 200 dropped give 0.
    std::fprintf(out,
                 "  DATA LOST, recorded as missing samples with gap markers: %llu frames lost "
                 "on the network, %llu frames overwritten in the ring before they were read "
                 "(a larger --ring helps), %llu frames undecodable",
                 static_cast<unsigned long long>(o.gaps.lost_frames),
                 static_cast<unsigned long long>(overwritten),
                 static_cast<unsigned long long>(o.gaps.invalid_frames));
    // Outages and dropped frames are added to the same line only when there were some, so the
    // newline waits until after both.
    if (o.gaps.reconnect_frames != 0) {
      std::fprintf(out, ", %llu frames of outages bridged by connecting again (reconnect)",
                   static_cast<unsigned long long>(o.gaps.reconnect_frames));
    }
    if (o.dropped_frames != 0) {
      std::fprintf(out,
                   ", %llu frames dropped because the file could not keep up (a larger --queue "
                   "or less compression helps)",
                   static_cast<unsigned long long>(o.dropped_frames));
    }
    std::fprintf(out, "\n");
    // Reported separately because the length of such a gap is an estimate from host time, which
    // affects the timing of the frames after it.
    if (o.gaps.unknown_gaps != 0) {
      std::fprintf(out,
                   "  %llu %s of unknown length (frames lost in a number that no count tells, "
                   "markers lost_unknown, their lost frames as many as host time says): the time "
                   "base after %s is uncertain\n",
                   static_cast<unsigned long long>(o.gaps.unknown_gaps),
                   o.gaps.unknown_gaps == 1 ? "gap" : "gaps",
                   o.gaps.unknown_gaps == 1 ? "it" : "each");
    }
  }
  // Stands outside the branches above, so outages are listed whatever the gap counts say.
  print_outages(out, o);
  // Comes last, so the cause of a failure ends the summary.
  if (!o.reason.empty()) std::fprintf(out, "  %s\n", o.reason.c_str());
}

}  // namespace kvda::tool
