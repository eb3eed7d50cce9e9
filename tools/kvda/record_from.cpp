// `kvda record --from ENDPOINT`: the recorder and its file formats fed from a served stream
// instead of a rack. The recording begins with the first block of a running run and its frames
// count from there; blocks the server dropped for this subscriber are recorded as missing rows
// behind lost-data gap markers, and the summary says how many.
#include <cstdio>
#include <memory>

#include "errors.h"
#include "interrupt.h"
#include "record_plan.h"
#include "record_summary.h"
#include "remote_blocks.h"
#include "remote_commands.h"
#include "subscriber.h"
#include "writer.h"

namespace kvda::tool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kPacketFrames = 64;

std::string describe_stop(const StreamDescription &d) {
  std::string text = "is stopped";
  if (d.run.end != wire::EndReason::none)
    text += " (run " + std::to_string(d.run.run) + ": " + d.run.end_message + ")";
  return text + "; a start request on its control socket starts it";
}

// Receives the stream and writes it; done() once the recording is over for any reason.
class RemoteRecorder : public StreamSink {
 public:
  RemoteRecorder(const RecordOptions &o, Format format) : options_(o), format_(format) {}

  void block(const StreamDescription &d, const wire::BlockView &b) override {
    if (done_ || !accept(d)) return;
    if (!writer_ && b.header.end_of_stream()) return;  // a run that ends as it is joined
    if (!writer_) start(d, b.header.first_frame);
    if (!writer_) return;
    reader::Block block;
    if (block_of(d, b, &block)) {
      write(block);
    } else {
      ++rejected_;
      write_missing(d, b.header.first_frame, b.header.frames, first_rows(b), rows(b));
    }
  }

  void missed(const StreamDescription &d, const MissedBlocks &m) override {
    if (done_ || !writer_ || !accept(d)) return;
    missed_blocks_ += m.blocks;
    missed_frames_ += m.frames;
    write_missing(d, m.first_frame, m.frames, m.first_row, m.rows);
  }

  void ended(const StreamDescription &d, wire::EndReason, const std::string &text) override {
    if (done_ || !writer_ || d.stream_id != stream_id_) return;
    finish(Outcome::End::failed,
           "the stream ended after " + std::to_string(out_.frames) + " frames: " + text);
  }

  void silent(const std::string &endpoint, double seconds) override {
    if (done_) return;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    const std::string what = "no message from " + endpoint + " for " + text + " s";
    if (!writer_) {
      failure_ = what + ": is kvda serve running there?";
      done_ = true;
      return;
    }
    finish(Outcome::End::failed, what + ": the server is gone");
  }

  void described(const std::string &, const StreamDescription &d) override {
    if (!writer_) waiting_for_ = d.running() ? "" : describe_stop(d);
  }

  // Gives up when no running stream showed up within the time-out.
  void check_start(const std::string &endpoint, double waited, double timeout) {
    if (writer_ || done_ || waited < timeout) return;
    done_ = true;
    failure_ = waiting_for_.empty()
                   ? "no block from " + endpoint + " within " + std::to_string(timeout) + " s"
                   : "the stream at " + endpoint + " " + waiting_for_;
  }

  void rejected(const std::string &, const std::string &why) override {
    ++rejected_;
    last_rejection_ = why;
  }

  void interrupt() {
    if (!done_ && writer_) finish(Outcome::End::interrupted, "");
    done_ = true;
  }

  bool done() const { return done_; }
  bool started() const { return writer_ != nullptr; }
  const std::string &failure() const { return failure_; }
  int report(const std::string &endpoint) const;

 private:
  bool accept(const StreamDescription &d) {
    if (writer_) return d.stream_id == stream_id_ && d.run.run == run_;
    return d.running();
  }
  static std::vector<uint64_t> first_rows(const wire::BlockView &b) {
    std::vector<uint64_t> r;
    for (size_t i = 0; i < b.header.slot_count; ++i)
      r.push_back(b.header.slots[i].first_row);
    return r;
  }
  static std::vector<uint64_t> rows(const wire::BlockView &b) {
    std::vector<uint64_t> r;
    for (size_t i = 0; i < b.header.slot_count; ++i)
      r.push_back(b.header.slots[i].rows);
    return r;
  }
  void start(const StreamDescription &d, uint64_t first_frame);
  void write(reader::Block &block);
  void write_missing(const StreamDescription &d, uint64_t first_frame, uint64_t frames,
                     std::vector<uint64_t> first_row, const std::vector<uint64_t> &rows);
  void finish(Outcome::End end, const std::string &reason);

  const RecordOptions &options_;
  Format format_;
  std::unique_ptr<Writer> writer_;
  RecordingInfo info_;
  Outcome out_;
  uint64_t stream_id_ = 0;
  uint32_t run_ = 0;
  uint64_t first_frame_ = 0;  // the run's frame where the recording begins
  uint64_t end_frame_ = 0;    // and where it ends
  uint64_t missed_blocks_ = 0, missed_frames_ = 0;
  unsigned long rejected_ = 0;
  std::string last_rejection_;
  bool done_ = false;
  std::string failure_;
  std::string waiting_for_;
  std::string files_;
};

void RemoteRecorder::start(const StreamDescription &d, uint64_t first_frame) {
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
  first_frame_ = first_frame;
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
  frames = (frames + kPacketFrames - 1) / kPacketFrames * kPacketFrames;
  info_.frames_requested = frames;
  end_frame_ = first_frame_ + frames;
  info_.start_utc = utc_now();
  writer_ = open_writer(format_, options_.output, info_);
  files_ = writer_->files();
  out_.rows.assign(info_.slots.size(), 0);
}

// Writes what of the block lies before the recording's end, with frames counted from its
// start.
void RemoteRecorder::write(reader::Block &block) {
  const uint64_t end = std::min(end_frame_, block.first_frame + block.frames);
  const bool cut = end < block.first_frame + block.frames;
  for (size_t i = 0; i < block.slots.size(); ++i) {
    reader::SlotRows &r = block.slots[i];
    size_t n = r.rows;
    if (cut) {
      const uint64_t per_row = static_cast<uint64_t>(info_.slots[i].frames_per_row());
      n = std::min<size_t>(n, static_cast<size_t>((end - block.first_frame) / per_row));
    }
    if (n > 0) writer_->rows(i, r.codes.data(), n);
    out_.rows[i] += n;
  }
  for (reader::Marker m : block.markers) {
    if (m.frame >= end) break;
    if (reader::is_gap(m.kind)) m.frames = std::min(m.frames, end - m.frame);
    ++out_.markers[static_cast<int>(m.kind)];
    if (reader::is_gap(m.kind)) out_.gaps.add(m.kind, m.frames);
    m.frame -= first_frame_;
    writer_->marker(m);
  }
  out_.stats = block.stats;
  out_.frames = end - first_frame_;
  if (end >= end_frame_) finish(Outcome::End::complete, "");
}

// Missing data in pieces of at most a block, so that a long gap never needs one large buffer.
void RemoteRecorder::write_missing(const StreamDescription &d, uint64_t first_frame,
                                   uint64_t frames, std::vector<uint64_t> first_row,
                                   const std::vector<uint64_t> &rows) {
  std::vector<uint64_t> left = rows;
  reader::Block block;
  for (uint64_t done = 0; done < frames && !done_;) {
    const uint64_t n = std::min(d.block_frames, frames - done);
    const bool last = done + n == frames;
    std::vector<uint64_t> piece(left.size());
    for (size_t i = 0; i < piece.size(); ++i) {
      const uint64_t per_row = static_cast<uint64_t>(d.layout.slots[i].frames_per_row());
      piece[i] = last ? left[i] : std::min(left[i], n / per_row);
      left[i] -= piece[i];
    }
    missing_block(d, first_frame + done, n, first_row, piece, &block);
    write(block);
    for (size_t i = 0; i < piece.size(); ++i)
      first_row[i] += piece[i];
    done += n;
  }
}

void RemoteRecorder::finish(Outcome::End end, const std::string &reason) {
  done_ = true;
  out_.end = end;
  out_.reason = reason;
  out_.seconds = info_.frame_rate > 0 ? out_.frames / info_.frame_rate : 0;
  writer_->finish(out_);
}

int RemoteRecorder::report(const std::string &endpoint) const {
  print_summary(stdout, info_, out_, files_, format_name(format_));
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
  if (rejected_ > 0) {
    std::printf("  %lu messages refused as malformed (last: %s)\n", rejected_,
                last_rejection_.c_str());
  }
  return exit_status(out_);
}

void refuse_rack_options(const CLI::App *record) {
  for (const char *name :
       {"ADDR", "--divisor", "--channels", "--range", "--ring", "--sync-every"}) {
    if (record->count(name) != 0) {
      throw UsageError(std::string(name) +
                       " belongs to the rack, which the server owns: give it to kvda serve "
                       "(or a configure request), not with --from");
    }
  }
}

}  // namespace

int run_record_from(const RecordOptions &o, const RecordFromOptions &from) {
  refuse_rack_options(from.record);
  const Format format = choose_format(o.output, o.format);
  if ((o.seconds > 0) == (o.frames > 0)) throw UsageError("give either --seconds or --frames");
  const std::string &endpoint = from.subscriber.endpoints.front();

  InterruptGuard guard;
  zmq::context_t context(1);
  std::vector<std::unique_ptr<Subscription>> subscriptions;
  subscriptions.push_back(std::make_unique<Subscription>(context, endpoint, from.subscriber));
  RemoteRecorder recorder(o, format);
  const Clock::time_point begun = Clock::now();
  try {
    while (!recorder.done()) {
      if (InterruptGuard::signal() != 0) {
        recorder.interrupt();
        break;
      }
      poll_subscriptions(subscriptions, recorder, std::chrono::milliseconds(50));
      recorder.check_start(endpoint, std::chrono::duration<double>(Clock::now() - begun).count(),
                           from.subscriber.timeout);
    }
  } catch (...) {
    recorder.interrupt();
    throw;
  }
  if (!recorder.started()) {
    if (InterruptGuard::signal() != 0) return kExitSignalBase + InterruptGuard::signal();
    throw Failure(recorder.failure());
  }
  return recorder.report(endpoint);
}

int run_record_command(const RecordOptions &record, const RecordFromOptions &from) {
  if (!from.subscriber.endpoints.empty()) return run_record_from(record, from);
  for (const char *name : {"--timeout", "--hwm", "--curve-server", "--curve-key"}) {
    if (from.record->count(name) != 0) throw UsageError(std::string(name) + " goes with --from");
  }
  return run_record(record);
}

}  // namespace kvda::tool
