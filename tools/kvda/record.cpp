// `kvda record`: applies the slot settings, opens the file, starts acquisition, reads the ring
// as fast as the rack fills it until the requested frames are in (or Ctrl-C, or the rack stops
// sending), stops acquisition, finishes the file and prints a summary. This thread only reads:
// the blocks go to the recorder's queue, and the file is written behind it (recorder.h).
#include <chrono>
#include <cstdio>
#include <thread>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "progress.h"
#include "record_plan.h"
#include "record_summary.h"
#include "recorder.h"
#include "session.h"
#include "slot_settings.h"
#include "writer.h"

namespace kvda::tool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(2);
constexpr double kFirstDataTimeout = 5.0;  // seconds from the start to the first data
constexpr double kStallTimeout = 2.0;      // seconds without new frames once data flows

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Blocks of about this many frames go from the reader to the file.
constexpr uint64_t kBlockFrames = 4096;

// Hands a block to the recorder's queue, counting rows for the summary.
void write_block(reader::Block &block, Recorder &recorder, std::vector<uint64_t> &rows) {
  for (size_t i = 0; i < block.slots.size() && i < rows.size(); ++i)
    rows[i] += block.slots[i].rows;
  recorder.push(std::move(block));
}

void show_writer(Progress &progress, Recorder &recorder) {
  const RecorderState s = recorder.state();
  progress.writer_state(s.queue_share, s.headroom);
}

// Runs acquisition from start to stop; the file gets everything up to the stop.
Outcome acquire(const Session &session, const RecordingInfo &info, const reader::Layout &layout,
                const RecordOptions &o, Recorder &recorder) {
  reader::ReaderOptions options;
  options.block_frames = kBlockFrames;
  options.frame_limit = info.frames_requested;
  options.values = false;  // the writers convert codes themselves
  reader::Reader reader(layout, reader::RingAccess::library(session.ring(), session.ring_samples()),
                        options);
  Progress progress(!o.quiet && stderr_is_terminal(), info.frames_requested);
  Outcome out;
  out.rows.assign(info.slots.size(), 0);
  reader::Block block;

  reader.begin();
  if (kvda_start() < 0) throw library_failure("cannot start acquisition");
  const Clock::time_point start = Clock::now();
  Clock::time_point last_data = start;
  uint64_t published = 0;
  double next_sync = o.sync_every;
  for (;;) {
    if (InterruptGuard::signal() != 0) {
      out.end = Outcome::End::interrupted;
      break;
    }
    bool got = false;
    while (reader.next(&block)) {
      write_block(block, recorder, out.rows);
      got = true;
    }
    if (reader.frames_published() != published) {
      published = reader.frames_published();
      last_data = Clock::now();
    }
    if (reader.done()) break;
    if (recorder.failed()) {
      out.end = Outcome::End::failed;
      out.reason = recorder.failure();
      break;
    }
    if (!got) std::this_thread::sleep_for(kPoll);
    const double quiet = seconds_since(last_data);
    if (quiet > (reader.started() ? kStallTimeout : kFirstDataTimeout)) {
      out.end = Outcome::End::failed;
      char reason[128];
      std::snprintf(reason, sizeof reason, "no data from the rack for %.1f s", quiet);
      out.reason = reason;
      break;
    }
    const double elapsed = seconds_since(start);
    show_writer(progress, recorder);
    progress.update(elapsed, reader.frames(), reader.stats().lost_packets);
    if (o.sync_every > 0 && reader.started() && elapsed >= next_sync) {
      kvda_sync_frame_request();
      next_sync += o.sync_every;
    }
  }
  if (kvda_stop() < 0) {
    const std::string stop_error = "cannot stop acquisition: " + library_message();
    out.reason = out.reason.empty() ? stop_error : out.reason + "; " + stop_error;
    out.end = Outcome::End::failed;
  }
  // What was published until the stream went quiet still belongs to the recording.
  while (reader.drain(&block))
    write_block(block, recorder, out.rows);
  kvda_get_stats(&out.stats);
  show_writer(progress, recorder);
  progress.finish(seconds_since(start), reader.frames(), out.stats.lost_packets);
  out.frames = reader.frames();
  out.seconds = info.frame_rate > 0 ? out.frames / info.frame_rate : 0;
  out.gaps = reader.gaps();
  for (int k = 0; k < kMarkerKinds; ++k)
    out.markers[k] = reader.marker_count(static_cast<MarkerKind>(k));
  if (out.end == Outcome::End::complete && !reader.started()) {
    out.end = Outcome::End::failed;
    out.reason = "no data from the rack";
  }
  return out;
}

// The writer's line of the summary: how fast it went, how full its queue got, what it dropped.
void print_writer(const RecordOptions &o, Format format, Recorder &recorder, int threads) {
  const RecorderState s = recorder.state();
  std::printf(
      "  writer: %.1f times real time (%s%s%s, %d worker threads), queue peak %.0f%% of "
      "%g MiB",
      s.headroom, format_name(format), format == Format::hdf5 ? " " : "",
      format == Format::hdf5 ? compression_name(parse_compression(o.compression)) : "", threads,
      s.queue_peak * 100, o.queue_mib);
  if (s.dropped_frames != 0) {
    std::printf("; %llu frames dropped in %llu blocks: the file could not keep up",
                static_cast<unsigned long long>(s.dropped_frames),
                static_cast<unsigned long long>(s.dropped_blocks));
  }
  std::printf("\n");
}

}  // namespace

int run_record(const RecordOptions &o) {
  // Whatever can be checked without the rack is checked before connecting.
  if (o.output.empty() && o.format != "null") throw UsageError("give the output file: -o FILE");
  const Format format = choose_format(o.output, o.format);
  WriterOptions wo;
  wo.compression = parse_compression(o.compression);
  wo.overwrite = o.overwrite;
  if (!o.compression.empty() && format != Format::hdf5) {
    throw UsageError("--compression applies to HDF5 files only");
  }
  if (!(o.queue_mib >= 1 && o.queue_mib <= 65536)) {
    throw UsageError("--queue must be 1 to 65536 MiB");
  }
  check_output(format, o.output, o.overwrite);
  std::vector<ChannelCount> counts;
  for (const std::string &c : o.channels)
    counts.push_back(parse_channel_count(c));
  std::vector<RangeChoice> ranges;
  for (const std::string &r : o.ranges)
    ranges.push_back(parse_range_choice(r));
  const int ring = checked_ring_samples(o.ring);
  if ((o.seconds > 0) == (o.frames > 0)) throw UsageError("give either --seconds or --frames");

  InterruptGuard guard;
  Session session(o.address, ring);
  apply_settings(counts, ranges, o.divisor);
  const reader::RackInfo rack = read_rack_info(session);
  const reader::Layout layout = recording_layout(rack, session.ring_samples());
  RecordingInfo info = recording_info(rack, layout, o.raw);
  if (info.slots.empty()) throw Failure("the rack at " + o.address + " has no module to record");
  info.frames_requested = o.frames > 0 ? o.frames : frames_for_seconds(o.seconds, info.frame_rate);
  if (InterruptGuard::signal() != 0) return kExitSignalBase + InterruptGuard::signal();

  info.start_utc = utc_now();
  const int threads = default_worker_threads();
  WorkPool pool(threads);
  Recorder recorder(open_writer(format, o.output, info, wo, pool), pool, info.frame_rate,
                    static_cast<size_t>(o.queue_mib * 1048576.0));
  Outcome out;
  try {
    out = acquire(session, info, layout, o, recorder);
  } catch (...) {
    // Acquisition did not start: nothing is left behind.
    recorder.discard();
    throw;
  }
  recorder.finish(out);
  print_summary(stdout, info, out, recorder.writer().files(), format_name(format));
  print_writer(o, format, recorder, threads);
  switch (out.end) {
    case Outcome::End::complete:
      return kExitOk;
    case Outcome::End::interrupted:
      return kExitSignalBase + InterruptGuard::signal();
    case Outcome::End::failed:
      break;
  }
  throw Failure(out.reason);
}

}  // namespace kvda::tool
