// `kvda record`: applies the slot settings, opens the file, starts acquisition, reads the ring
// as fast as the rack fills it until the requested frames are in (or Ctrl-C, or the rack stops
// sending), stops acquisition, finishes the file and prints a summary.
#include <chrono>
#include <cstdio>
#include <thread>

#include "commands.h"
#include "errors.h"
#include "frame_decoder.h"
#include "interrupt.h"
#include "progress.h"
#include "record_plan.h"
#include "record_summary.h"
#include "ring_reader.h"
#include "session.h"
#include "slot_settings.h"
#include "writer.h"

namespace kvda::tool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(2);
constexpr double kFirstDataTimeout = 5.0;  // seconds from the start to the first data
constexpr double kStallTimeout = 2.0;      // seconds without new frames once data flows
constexpr int kDrainReads = 100;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Counts the rows on their way to the writer, for the summary.
class CountingSink : public SampleSink {
 public:
  CountingSink(Writer &writer, size_t slots) : writer_(writer), rows_(slots, 0) {}
  void rows(size_t index, const uint32_t *codes, size_t rows) override {
    rows_[index] += rows;
    writer_.rows(index, codes, rows);
  }
  void marker(const Marker &m) override { writer_.marker(m); }
  const std::vector<uint64_t> &counts() const { return rows_; }

 private:
  Writer &writer_;
  std::vector<uint64_t> rows_;
};

void consume(const Chunk &chunk, FrameDecoder &decoder) {
  if (chunk.overwritten) {
    decoder.skip(chunk.frames, MarkerKind::overrun);
  } else {
    decoder.decode(chunk.words.data(), chunk.words.size(), chunk.frames, chunk.stats.lost_packets);
  }
  decoder.flush();
}

// Runs acquisition from start to stop; the file gets everything up to the stop.
Outcome acquire(const Session &session, const RecordingInfo &info, const RecordOptions &o,
                Writer &writer) {
  CountingSink sink(writer, info.slots.size());
  FrameDecoder decoder(info.slots, info.rack_version >= 3, info.frames_requested, &sink);
  RingReader reader(RingAccess::library(session.ring(), session.ring_samples()),
                    stream_shape(info));
  Progress progress(!o.quiet && stderr_is_terminal(), info.frames_requested);
  Outcome out;
  Chunk chunk;
  uint32_t lost_packets = 0;

  reader.begin();
  if (kvda_start() < 0) throw library_failure("cannot start acquisition");
  const Clock::time_point start = Clock::now();
  Clock::time_point last_data = start;
  double next_sync = o.sync_every;
  for (;;) {
    if (InterruptGuard::signal() != 0) {
      out.end = Outcome::End::interrupted;
      break;
    }
    if (reader.next(&chunk, decoder.started())) {
      consume(chunk, decoder);
      lost_packets = chunk.stats.lost_packets;
      if (chunk.frames > 0) last_data = Clock::now();
    } else {
      std::this_thread::sleep_for(kPoll);
    }
    if (decoder.done()) break;
    const double quiet = seconds_since(last_data);
    if (quiet > (decoder.started() ? kStallTimeout : kFirstDataTimeout)) {
      out.end = Outcome::End::failed;
      char reason[128];
      std::snprintf(reason, sizeof reason, "no data from the rack for %.1f s", quiet);
      out.reason = reason;
      break;
    }
    const double elapsed = seconds_since(start);
    progress.update(elapsed, decoder.frames(), lost_packets);
    if (o.sync_every > 0 && decoder.started() && elapsed >= next_sync) {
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
  for (int i = 0; i < kDrainReads && !decoder.done() && reader.next(&chunk, decoder.started());
       ++i) {
    consume(chunk, decoder);
  }
  decoder.flush();
  kvda_get_stats(&out.stats);
  progress.finish(seconds_since(start), decoder.frames(), out.stats.lost_packets);
  out.frames = decoder.frames();
  out.seconds = info.frame_rate > 0 ? out.frames / info.frame_rate : 0;
  out.rows = sink.counts();
  out.gaps = decoder.gaps();
  for (int k = 0; k < 6; ++k)
    out.markers[k] = decoder.marker_count(static_cast<MarkerKind>(k));
  if (out.end == Outcome::End::complete && !decoder.started()) {
    out.end = Outcome::End::failed;
    out.reason = "no data from the rack";
  }
  return out;
}

}  // namespace

int run_record(const RecordOptions &o) {
  // Whatever can be checked without the rack is checked before connecting.
  const Format format = choose_format(o.output, o.format);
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
  RecordingInfo info = recording_info(read_rack_info(session), recorded_slots(kvdcfg), o.raw,
                                      session.ring_samples());
  if (info.slots.empty()) throw Failure("the rack at " + o.address + " has no module to record");
  info.frames_requested = o.frames > 0 ? o.frames : frames_for_seconds(o.seconds, info.frame_rate);
  if (InterruptGuard::signal() != 0) return kExitSignalBase + InterruptGuard::signal();

  info.start_utc = utc_now();
  std::unique_ptr<Writer> writer = open_writer(format, o.output, info);
  Outcome out;
  try {
    out = acquire(session, info, o, *writer);
  } catch (...) {
    // Acquisition did not start, or the file could not be written: nothing is left behind.
    writer->discard();
    throw;
  }
  writer->finish(out);
  print_summary(stdout, info, out, writer->files(), format_name(format));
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
