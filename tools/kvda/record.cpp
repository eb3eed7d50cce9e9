// `kvda record`: applies the slot settings, opens the file, starts acquisition, reads the ring
// as fast as the rack fills it until the requested frames are in (or Ctrl-C, or the rack stops
// sending), stops acquisition, finishes the file and prints a summary. This thread only reads:
// the blocks go to the recorder's queue, and the file is written behind it (recorder.h).
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "kvda.h"
#include "progress.h"
#include "reconnect.h"
#include "record_output.h"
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
constexpr double kNoFramesTimeout = 3.0;   // seconds of packets without a frame of the recording

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Blocks of about this many frames go from the reader to the file.
constexpr uint64_t kBlockFrames = 4096;

// A block that lies wholly in one reconnect gap: its rows are all missing.
bool only_reconnect_gap(const reader::Block &block) {
  for (const Marker &m : block.markers) {
    if (m.kind == MarkerKind::reconnect && m.frame == block.first_frame && m.frames == block.frames)
      return true;
  }
  return false;
}

// Hands a block to the recorder's queue, counting rows for the summary. The blocks of a long
// outage go without their codes (rows without codes are written as missing samples), so they
// never fill the queue and get dropped as overruns.
void write_block(reader::Block &block, Recorder &recorder, std::vector<uint64_t> &rows) {
  for (size_t i = 0; i < block.slots.size() && i < rows.size(); ++i)
    rows[i] += block.slots[i].rows;
  if (only_reconnect_gap(block)) {
    for (reader::SlotRows &r : block.slots) {
      r.codes = {};
      r.values = {};
    }
  }
  recorder.push(std::move(block));
}

void add_stats(kvda_stats_t &to, const kvda_stats_t &s) {
  to.packets += s.packets;
  to.lost_packets += s.lost_packets;
  to.out_of_order += s.out_of_order;
  to.status1 += s.status1;
  to.status2 += s.status2;
  to.status3 += s.status3;
  to.status4 += s.status4;
}

// What a recording needs to connect to the rack again after an outage (--reconnect).
struct Reconnecting {
  ReconnectPlan plan;
  reader::RackInfo rack;  // the rack that is recorded
};

void show_writer(Progress &progress, Recorder &recorder) {
  const RecorderState s = recorder.state();
  progress.writer_state(s.queue_share, s.headroom);
}

// Why the stream went quiet, from what the stop that followed it met.
std::string quiet_reason(double quiet, bool started, int stop_result) {
  char text[96];
  std::snprintf(text, sizeof text, "no data from the rack for %.1f s", quiet);
  std::string reason = text;
  if (stop_result == 0) {
    return reason + (started ? ": the stream stopped while the rack still answers (another "
                               "client may have stopped acquisition)"
                             : ": no packet arrived since acquisition was started (is the "
                               "rack's UDP stream to this machine blocked?)");
  }
  reason += "; cannot stop acquisition: ";
  const std::string message = library_message();
  if (!message.empty()) return reason + message;
  if (stop_result != -1 && stop_result != -2) {
    return reason + "the rack answered with code " + std::to_string(stop_result);
  }
  return reason + (stop_result == -1 ? "the request could not be sent" : "no answer") +
         ". The rack's control connection is gone: another client (a kvda info, a second "
         "recording) has most likely taken the rack over, as it serves one control connection "
         "at a time; or the rack was switched off or cut from the network";
}

// The outcome's totals from the reader, once everything read is queued for the file.
Outcome finish_outcome(Outcome &out, const reader::Reader &reader, const RecordingInfo &info,
                       const kvda_stats_t &stats, const std::vector<std::string> &outages,
                       Progress &progress, Recorder &recorder, Clock::time_point start) {
  out.stats = stats;
  show_writer(progress, recorder);
  progress.finish(seconds_since(start), reader.frames(), out.stats.lost_packets);
  out.frames = reader.frames();
  out.seconds = info.frame_rate > 0 ? out.frames / info.frame_rate : 0;
  out.gaps = reader.gaps();
  for (int k = 0; k < kMarkerKinds; ++k)
    out.markers[k] = reader.marker_count(static_cast<MarkerKind>(k));
  out.time = reader.whole_time_fit();
  out.time_points = reader.time_points();
  const std::vector<reader::Reconnection> &r = reader.reconnections();
  for (size_t i = 0; i < r.size(); ++i) {
    out.outages.push_back(Outage{r[i].utc_s, r[i].seconds, r[i].frame, r[i].frames,
                                 i < outages.size() ? outages[i] : ""});
  }
  if (out.end == Outcome::End::complete && !reader.started()) {
    out.end = Outcome::End::failed;
    out.reason = "no data from the rack";
  }
  return out;
}

// Runs acquisition from start to stop; the file gets everything up to the stop.
Outcome acquire(std::unique_ptr<Session> &session, const RecordingInfo &info,
                const reader::Layout &layout, const RecordOptions &o,
                const Reconnecting *reconnecting, Recorder &recorder) {
  reader::ReaderOptions options;
  options.block_frames = kBlockFrames;
  options.frame_limit = info.frames_requested;
  options.values = false;  // the writers convert codes themselves
  reader::Reader reader(
      layout, reader::RingAccess::library(session->ring(), session->ring_samples()), options);
  Progress progress(!o.quiet && stderr_is_terminal(), info.frames_requested);
  Outcome out;
  out.rows.assign(info.slots.size(), 0);
  reader::Block block;

  reader.begin();
  if (kvda_start() < 0) throw library_failure("cannot start acquisition");
  const Clock::time_point start = Clock::now();
  Clock::time_point last_data = start, last_frame = start;
  uint64_t published = 0, decoded = 0, published_at_last_frame = 0;
  double next_sync = o.sync_every;
  bool stalled = false;
  double quiet = 0;
  kvda_stats_t earlier{};            // the statistics of the connections before this one
  std::vector<std::string> outages;  // what ended the stream, per reconnection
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
    if (reader.frames() != decoded) {
      decoded = reader.frames();
      last_frame = Clock::now();
      published_at_last_frame = published;
    }
    if (reader.done()) break;
    if (recorder.failed()) {
      out.end = Outcome::End::failed;
      out.reason = recorder.failure();
      break;
    }
    if (!got) std::this_thread::sleep_for(kPoll);
    quiet = seconds_since(last_data);
    if (quiet > kStallTimeout && reconnecting != nullptr && reader.started()) {
      char why[64];
      std::snprintf(why, sizeof why, "no data from the rack for %.1f s", quiet);
      std::fprintf(stderr, "kvda record: %s; connecting again\n", why);
      // What came before the outage goes to the file now, in case the rack never comes back.
      while (reader.drain(&block))
        write_block(block, recorder, out.rows);
      add_stats(earlier, reader.stats());
      Reconnected r = reconnect(reconnecting->plan, reconnecting->rack, layout, session);
      if (r.result == Reconnected::Result::interrupted) {
        out.end = Outcome::End::interrupted;
        break;
      }
      if (r.result != Reconnected::Result::connected) {
        out.end = Outcome::End::failed;
        out.reason = std::string(why) + "; " + r.message;
        break;
      }
      reader.resume(reader::RingAccess::library(session->ring(), session->ring_samples()));
      if (kvda_start() < 0) {
        out.end = Outcome::End::failed;
        out.reason = std::string(why) +
                     "; connected again, but cannot start acquisition: " + library_message();
        break;
      }
      outages.push_back(why);
      last_data = last_frame = Clock::now();
      published_at_last_frame = published;
      continue;
    }
    if (quiet > (reader.started() ? kStallTimeout : kFirstDataTimeout)) {
      out.end = Outcome::End::failed;
      stalled = true;
      break;
    }
    // Packets that never become frames of the recording: the stream does not fit the layout.
    const double unread = seconds_since(last_frame);
    if (unread > kNoFramesTimeout && published != published_at_last_frame) {
      out.end = Outcome::End::failed;
      char reason[256];
      std::snprintf(reason, sizeof reason,
                    "packets arrive from the rack (%llu frames in the last %.1f s), but none of "
                    "them fits the slots and clock that the library describes, so no frame of "
                    "the recording came",
                    static_cast<unsigned long long>(published - published_at_last_frame), unread);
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
  if (session == nullptr) {
    // The rack did not come back: the library is closed and everything read is in the queue.
    return finish_outcome(out, reader, info, earlier, outages, progress, recorder, start);
  }
  const int stopped = kvda_stop();
  if (stalled) {
    out.reason = quiet_reason(quiet, reader.started(), stopped);
  } else if (stopped < 0) {
    const std::string message = library_message();
    const std::string stop_error = "cannot stop acquisition: " +
                                   (message.empty() ? "error " + std::to_string(stopped) : message);
    out.reason = out.reason.empty() ? stop_error : out.reason + "; " + stop_error;
    out.end = Outcome::End::failed;
  }
  // What was published until the stream went quiet still belongs to the recording.
  while (reader.drain(&block))
    write_block(block, recorder, out.rows);
  kvda_stats_t last{};
  kvda_get_stats(&last);
  add_stats(earlier, last);
  return finish_outcome(out, reader, info, earlier, outages, progress, recorder, start);
}

}  // namespace

int run_record(const RecordOptions &o) {
  // Whatever can be checked without the rack is checked before connecting.
  if (o.output.empty() && o.format != "null") throw UsageError("give the output file: -o FILE");
  const Format format = choose_format(o.output, o.format);
  const WriterOptions wo = checked_writer_options(o, format);
  const SlotSettings settings = parse_slot_settings(o.channels, o.ranges);
  const int ring = checked_ring_samples(o.ring);
  if ((o.seconds > 0) == (o.frames > 0)) throw UsageError("give either --seconds or --frames");

  InterruptGuard guard;
  auto session = std::make_unique<Session>(o.address, ring);
  note_streaming(*session, "kvda record");
  apply_settings(settings.counts, settings.ranges, o.divisor);
  const reader::RackInfo rack = read_rack_info(*session);
  const reader::Layout layout = recording_layout(rack, session->ring_samples());
  if (!o.raw) require_calibration(layout);
  RecordingInfo info = recording_info(rack, layout, o.raw);
  if (info.slots.empty()) throw Failure("the rack at " + o.address + " has no module to record");
  info.frames_requested = o.frames > 0 ? o.frames : frames_for_seconds(o.seconds, info.frame_rate);
  if (InterruptGuard::signal() != 0) return kExitSignalBase + InterruptGuard::signal();

  Reconnecting reconnecting;
  reconnecting.plan = ReconnectPlan{o.address, ring, false, settings, o.divisor, o.reconnect_for};
  reconnecting.rack = rack;

  info.start_utc = utc_now();
  const int threads = default_worker_threads();
  WorkPool pool(threads);
  Recorder recorder(open_writer(format, o.output, info, wo, pool), pool, info.frame_rate,
                    static_cast<size_t>(o.queue_mib * 1048576.0));
  Outcome out;
  try {
    out = acquire(session, info, layout, o, o.reconnect ? &reconnecting : nullptr, recorder);
  } catch (...) {
    // Acquisition did not start: nothing is left behind.
    recorder.discard();
    throw;
  }
  recorder.finish(out);
  print_summary(stdout, info, out, recorder.writer().files(), format_name(format));
  print_writer(o, format, recorder, threads);
  return exit_status(out);
}

}  // namespace kvda::tool
