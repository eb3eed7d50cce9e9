// The served stream into the recording pipeline.
#include "remote_recorder.h"

#include <algorithm>
#include <cstdio>

#include "errors.h"
#include "interrupt.h"
#include "record_output.h"
#include "record_plan.h"
#include "record_summary.h"
#include "remote_blocks.h"

namespace kvda::tool {
namespace {

constexpr uint64_t kPacketFrames = 64;

// Gives the end of a sentence that check_start() begins with "the stream at" and the endpoint, so
// it must start with a verb.
std::string describe_stop(const StreamDescription &d) {
  std::string text = "is stopped";
  if (d.run.end != wire::EndReason::none)
    text += " (run " + std::to_string(d.run.run) + ": " + d.run.end_message + ")";
  return text + "; a start request on its control socket starts it";
}

std::vector<uint64_t> first_rows(const wire::Header &h) {
  std::vector<uint64_t> r;
  for (size_t i = 0; i < h.slot_count; ++i)
    r.push_back(h.slots[i].first_row);
  return r;
}

std::vector<uint64_t> rows_of(const wire::Header &h) {
  std::vector<uint64_t> r;
  for (size_t i = 0; i < h.slot_count; ++i)
    r.push_back(h.slots[i].rows);
  return r;
}

}  // namespace

RemoteRecorder::RemoteRecorder(const RecordOptions &o, Format format, const WriterOptions &writer)
    : options_(o), format_(format), writer_options_(writer) {}

RemoteRecorder::~RemoteRecorder() {
  // A recording that never finished (an exception on the way out) leaves nothing behind.
  if (recorder_ && !done_) recorder_->discard();
}

// Before the recording starts, any running stream will do. Afterwards only the same run of the
// same stream is taken, since another run's frame numbers would not continue this one's.
bool RemoteRecorder::accept(const StreamDescription &d) const {
  if (recorder_) return d.stream_id == stream_id_ && d.run.run == run_;
  return d.running();
}

void RemoteRecorder::described(const std::string &, const StreamDescription &d) {
  // Kept only until the recording starts, as the reason check_start() gives when it runs out of
  // time. An empty text means the stream runs but no block has come.
  if (!recorder_) waiting_for_ = d.running() ? "" : describe_stop(d);
}

void RemoteRecorder::block(const StreamDescription &d, const wire::BlockView &b) {
  if (done_ || !accept(d)) return;
  if (!recorder_ && b.header.end_of_stream()) return;  // a run that ends as it is joined
  if (!recorder_) start(d, b.header);
  // start() may refuse the stream and leave no recorder.
  if (!recorder_) return;
  reader::Block block;
  if (block_of(d, b, &block)) {
    // Has to come before write(), which moves the block away, renumbers its frames and may finish
    // the recording, taking the time fit with it.
    time_block(block, b.header.host_time_ns);
    write(std::move(block));
  } else {
    // The rows are recorded as missing instead, so one unusable block costs its samples but not
    // the frame count.
    ++rejected_;
    last_rejection_ = "values that no converter code gives";
    write_missing(d, b.header.first_frame, b.header.frames, first_rows(b.header),
                  rows_of(b.header));
  }
}

void RemoteRecorder::missed(const StreamDescription &d, const MissedBlocks &m) {
  // Blocks missed before the first recorded one are no loss to this recording.
  if (done_ || !recorder_ || !accept(d)) return;
  missed_blocks_ += m.blocks;
  missed_frames_ += m.frames;
  write_missing(d, m.first_frame, m.frames, m.first_row, m.rows);
}

void RemoteRecorder::ended(const StreamDescription &d, wire::EndReason, const std::string &text) {
  // A stream that ends before the requested length makes the recording a failed one. If the length
  // had been reached, `done_` would be set already.
  if (done_ || !recorder_ || d.stream_id != stream_id_) return;
  finish(Outcome::End::failed,
         "the stream ended after " + std::to_string(out_.frames) + " frames: " + text);
}

void RemoteRecorder::silent(const std::string &endpoint, double seconds) {
  if (done_) return;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  const std::string what = "no message from " + endpoint + " for " + text + " s";
  // Without a recorder there is no file to finish, so only the message is kept.
  if (!recorder_) {
    failure_ = what + ": is kvda serve running there?";
    done_ = true;
    return;
  }
  finish(Outcome::End::failed, what + ": the server is gone");
}

void RemoteRecorder::rejected(const std::string &, const std::string &why) {
  ++rejected_;
  last_rejection_ = why;
}

void RemoteRecorder::check_start(const std::string &endpoint, double waited, double timeout) {
  if (recorder_ || done_ || waited < timeout) return;
  done_ = true;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", timeout);
  failure_ = waiting_for_.empty() ? "no block from " + endpoint + " within " + text + " s"
                                  : "the stream at " + endpoint + " " + waiting_for_;
}

void RemoteRecorder::check_writer() {
  if (!done_ && recorder_ && recorder_->failed()) {
    // The failure happened on the file thread and is picked up here by polling. Recorder::finish()
    // then throws it as a Failure, so this call does not return normally.
    finish(Outcome::End::failed, recorder_->failure());
  }
}

void RemoteRecorder::interrupt() {
  if (!done_ && recorder_) finish(Outcome::End::interrupted, "");
  // Set even when nothing was recorded yet, so that later blocks cannot start a recording.
  done_ = true;
}

void RemoteRecorder::start(const StreamDescription &d, const wire::Header &first) {
  if (options_.raw && !d.run.codes) {
    // Codes found back from values are exact only where no two codes share a value.
    done_ = true;
    failure_ =
        "the server sends calibrated values: --raw needs a server that sends converter "
        "codes (kvda serve --raw, or a configure request with \"raw\": true)";
    return;
  }
  stream_id_ = d.stream_id;
  run_ = d.run.run;
  // Frame and row numbers count from the start of the server's run. These origins are subtracted
  // later, so the file begins at 0 wherever the run was joined.
  first_frame_ = first.first_frame;
  first_rows_ = first_rows(first);
  info_ = RecordingInfo{};
  info_.address = d.address;
  info_.identification = d.identification;
  info_.rack_version = d.layout.rack_version;
  info_.library_version = d.library_version;
  info_.divisor = d.layout.divisor;
  info_.frame_rate = d.layout.frame_rate;
  info_.raw_codes = options_.raw;
  info_.ring_samples = d.layout.ring_samples;
  info_.slots = d.layout.slots;
  // Blocks start at multiples of 64 frames, and every slot's row spans a power of two of
  // frames up to 64: a recording of whole 64s cuts every slot between two rows.
  uint64_t frames = options_.frames > 0 ? options_.frames
                                        : frames_for_seconds(options_.seconds, info_.frame_rate);
  // Rounds up to whole packets: 1000 frames become 1063 / 64 = 16 packets, so 1024 frames.
  frames = (frames + kPacketFrames - 1) / kPacketFrames * kPacketFrames;
  info_.frames_requested = frames;
  end_frame_ = first_frame_ + frames;
  info_.start_utc = utc_now();
  threads_ = default_worker_threads();
  // Created before the recorder, which keeps a reference to it, as does the writer opened with it.
  pool_ = std::make_unique<WorkPool>(threads_);
  // `info_` must be complete by now, since the writer is opened with it. If opening throws,
  // `recorder_` stays null and the destructor has nothing to discard.
  recorder_ = std::make_unique<Recorder>(
      open_writer(format_, options_.output, info_, writer_options_, *pool_), *pool_,
      info_.frame_rate, static_cast<size_t>(options_.queue_mib * 1048576.0));
  out_.rows.assign(info_.slots.size(), 0);
  time_ = std::make_unique<reader::TimeBase>(info_.frame_rate);
}

// The server read the block's last frame at its host time: a look at the ring, as the server's
// own reader had it (the server's clock stands for both of its clocks). After a break in the
// frame numbers that host time bridged, the fit starts afresh.
void RemoteRecorder::time_block(const reader::Block &block, int64_t host_time_ns) {
  if (host_time_ns <= 0) return;
  for (const reader::Marker &m : block.markers) {
    if (m.kind == reader::MarkerKind::lost_unknown || m.kind == reader::MarkerKind::reconnect) {
      time_->restart();
      break;
    }
  }
  const uint64_t end = block.first_frame + block.frames;
  // The host time belongs to the block's last frame, so a block reaching past the recording's end
  // gives no point for the fit.
  if (end <= first_frame_ || end > end_frame_) return;
  time_->add(end - first_frame_, host_time_ns, host_time_ns);
}

// Queues what of the block lies before the recording's end, its frames and rows counted from
// the recording's start.
void RemoteRecorder::write(reader::Block &&block) {
  // With the end at frame 7424, a block of 256 frames from 7296 is cut to 128 frames; a slot with
  // 4 frames per row keeps 32 rows.
  const uint64_t end = std::min(end_frame_, block.first_frame + block.frames);
  for (size_t i = 0; i < block.slots.size(); ++i) {
    reader::SlotRows &r = block.slots[i];
    if (end < block.first_frame + block.frames) {
      const uint64_t per_row = static_cast<uint64_t>(info_.slots[i].frames_per_row());
      r.rows = std::min<size_t>(r.rows, static_cast<size_t>((end - block.first_frame) / per_row));
      // Empty codes stand for missing samples. Resizing them would turn the missing rows into rows
      // of code 0.
      if (!r.codes.empty()) r.codes.resize(r.rows * static_cast<size_t>(info_.slots[i].channels));
    }
    r.first_row -= first_rows_[i];
    out_.rows[i] += r.rows;
  }
  std::vector<reader::Marker> kept;
  // Counted again from the markers kept, because the block's own totals may include frames past
  // the end.
  block.gaps = reader::GapCounts{};
  for (reader::Marker m : block.markers) {
    // Relies on the markers being in frame order: the first one at or past the end stops the loop.
    if (m.frame >= end) break;
    if (reader::is_gap(m.kind)) {
      // A gap of 100 frames at 7400 with the end at 7424 is cut to 24.
      m.frames = std::min(m.frames, end - m.frame);
      block.gaps.add(m.kind, m.frames);
      out_.gaps.add(m.kind, m.frames);
    }
    ++out_.markers[static_cast<int>(m.kind)];
    m.frame -= first_frame_;
    kept.push_back(m);
  }
  block.markers = std::move(kept);
  block.frames = end - block.first_frame;
  block.first_frame -= first_frame_;
  // Blocks made up for missing data carry no statistics and must not wipe out the last real ones.
  if (block.stats.packets != 0 || block.stats.lost_packets != 0) out_.stats = block.stats;
  // Set from the position rather than summed, so it is the length from the recording's start, gaps
  // included.
  out_.frames = end - first_frame_;
  recorder_->push(std::move(block));
  // Only after the push, as finishing drains the queue and closes the file.
  if (end >= end_frame_) finish(Outcome::End::complete, "");
}

// Missing data in pieces of at most a block, as the stream's own blocks come.
void RemoteRecorder::write_missing(const StreamDescription &d, uint64_t first_frame,
                                   uint64_t frames, std::vector<uint64_t> first_row,
                                   const std::vector<uint64_t> &rows) {
  std::vector<uint64_t> left = rows;
  // write() may finish the recording in the middle of a long gap; `done_` then ends the loop.
  for (uint64_t done = 0; done < frames && !done_;) {
    const uint64_t n = std::min(d.block_frames, frames - done);
    const bool last = done + n == frames;
    std::vector<uint64_t> piece(left.size());
    for (size_t i = 0; i < piece.size(); ++i) {
      const uint64_t per_row = static_cast<uint64_t>(d.layout.slots[i].frames_per_row());
      // With blocks of 256 frames, 600 missing frames come as 256, 256 and 88. A slot with 300
      // rows of 2 frames gets 128, 128 and 44: the last piece takes what is left, so the rows add
      // up to the given count.
      piece[i] = last ? left[i] : std::min(left[i], n / per_row);
      left[i] -= piece[i];
    }
    reader::Block block;
    missing_block(d, first_frame + done, n, first_row, piece, &block);
    write(std::move(block));
    for (size_t i = 0; i < piece.size(); ++i)
      first_row[i] += piece[i];
    done += n;
  }
}

void RemoteRecorder::finish(Outcome::End end, const std::string &reason) {
  // Set before anything can throw: the destructor discards the recording while this is false, and
  // would remove the part files that a failed finish keeps.
  done_ = true;
  out_.end = end;
  out_.reason = reason;
  out_.seconds = info_.frame_rate > 0 ? out_.frames / info_.frame_rate : 0;
  if (time_) {
    out_.time = time_->whole_fit();
    out_.time_points = time_->points();
  }
  recorder_->finish(out_);
}

// Needs a recording that was started, as the recorder is used without a check.
int RemoteRecorder::report(const std::string &endpoint) {
  print_summary(stdout, info_, out_, recorder_->writer().files(), format_name(format_));
  print_writer(options_, format_, *recorder_, threads_);
  std::printf("  from %s: stream %s run %u, frames %llu to %llu of the run\n", endpoint.c_str(),
              stream_id_text(stream_id_).c_str(), run_,
              static_cast<unsigned long long>(first_frame_),
              static_cast<unsigned long long>(first_frame_ + out_.frames));
  if (missed_blocks_ > 0) {
    std::printf(
        "  missed %llu blocks (%llu frames) that the server dropped because this program fell "
        "behind: recorded as lost gaps (a larger --hwm helps)\n",
        static_cast<unsigned long long>(missed_blocks_),
        static_cast<unsigned long long>(missed_frames_));
  }
  // Counts both messages refused before they became blocks and blocks whose values matched no
  // code.
  if (rejected_ > 0) {
    std::printf("  %lu messages refused as malformed (last: %s)\n", rejected_,
                last_rejection_.c_str());
  }
  // Comes last because it throws for a failed recording; the summary has been printed by then.
  return exit_status(out_);
}

}  // namespace kvda::tool
