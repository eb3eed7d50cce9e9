// The queue, the file thread and the accounting of dropped blocks.
#include "recorder.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "errors.h"

namespace kvda::tool {
namespace {

using Clock = std::chrono::steady_clock;

// The block with its samples gone: rows stay (as missing), point markers stay, and one overrun
// gap stands for all of it in place of the gaps it had. A gap of unknown length stays too: it
// has no frames of its own to absorb, and it says that the time base breaks there.
reader::Block emptied(reader::Block &&b, reader::GapCounts &had) {
  reader::Block d = std::move(b);
  for (reader::SlotRows &r : d.slots) {
    r.codes = {};
    r.values = {};
  }
  // The overrun marker has to stay first: merge() lengthens `markers.front()` of the older block
  // and skips the first marker of the one it appends.
  std::vector<Marker> kept{Marker{d.first_frame, MarkerKind::overrun, d.frames}};
  const uint64_t unknown = d.gaps.unknown_gaps;
  for (const Marker &m : d.markers) {
    // Gaps of known length vanish into the overrun gap, so they are tallied in `had`. finish()
    // takes them out of the totals again, or their frames would count twice.
    if (is_gap(m.kind) && m.kind != MarkerKind::lost_unknown) {
      had.add(m.kind, m.frames);
    } else {
      kept.push_back(m);
    }
  }
  d.markers = std::move(kept);
  d.gaps = reader::GapCounts{};
  d.gaps.add(MarkerKind::overrun, d.frames);
  d.gaps.unknown_gaps = unknown;
  return d;
}

// Appends dropped block `d` to dropped block `to`, which ends where it begins.
void merge(reader::Block &to, reader::Block &&d) {
  // Two dropped blocks of 256 frames at 0 and 256 become one block of 512 frames behind a single
  // overrun marker of 512.
  to.frames += d.frames;
  to.markers.front().frames += d.frames;
  to.gaps.add(MarkerKind::overrun, d.frames);
  to.gaps.unknown_gaps += d.gaps.unknown_gaps;
  for (size_t i = 0; i < to.slots.size() && i < d.slots.size(); ++i)
    to.slots[i].rows += d.slots[i].rows;
  to.markers.insert(to.markers.end(), d.markers.begin() + 1, d.markers.end());
  to.stats = d.stats;
  to.backlog = d.backlog;
}

}  // namespace

Recorder::Recorder(std::unique_ptr<Writer> writer, WorkPool &pool, double frame_rate,
                   size_t queue_bytes)
    : writer_(std::move(writer)),
      pool_(pool),
      frame_rate_(frame_rate > 0 ? frame_rate : 1),
      capacity_(queue_bytes) {
  // Started in the constructor's body, once all members are initialized, because run() uses the
  // mutex, the queue and the writer at once.
  thread_ = std::thread([this] { run(); });
}

Recorder::~Recorder() {
  // The file thread may still be inside the writer, so it is joined before the writer is touched
  // here.
  stop();
  writer_->abandon();
}

size_t Recorder::bytes_of(const reader::Block &block) {
  size_t n = 0;
  for (const reader::SlotRows &r : block.slots)
    n += r.codes.size() * sizeof(uint32_t) + r.values.size() * sizeof(float);
  return n;
}

void Recorder::push(reader::Block &&block) {
  const size_t bytes = bytes_of(block);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty queue takes a block of any size, or one larger than the capacity could never be
    // recorded. `bytes_` still includes the block being written, so the share and the peak can
    // exceed 1.
    if (bytes_ + bytes <= capacity_ || queue_.empty()) {
      bytes_ += bytes;
      peak_ = std::max(peak_, bytes_);
      queue_.push_back(Entry{std::move(block), bytes, false});
      wake_.notify_one();
      return;
    }
  }
  // Called with the mutex released, since drop() locks it itself.
  drop(std::move(block));
}

void Recorder::drop(reader::Block &&block) {
  reader::GapCounts had;
  reader::Block d = emptied(std::move(block), had);
  std::lock_guard<std::mutex> lock(mutex_);
  dropped_gaps_.lost_frames += had.lost_frames;
  dropped_gaps_.overrun_frames += had.overrun_frames;
  dropped_gaps_.invalid_frames += had.invalid_frames;
  dropped_frames_ += d.frames;
  ++dropped_blocks_;
  // Only the last entry can grow, and only when it was dropped too and ends where this block
  // begins. Entries the file thread has taken are no longer in the queue, so merging never alters
  // a block being written.
  if (!queue_.empty() && queue_.back().dropped &&
      queue_.back().block.first_frame + queue_.back().block.frames == d.first_frame) {
    merge(queue_.back().block, std::move(d));
    return;
  }
  // Counted as 0 bytes, so it fits even a full queue and keeps its place in frame order.
  queue_.push_back(Entry{std::move(d), 0, true});
  wake_.notify_one();
}

void Recorder::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    // Closing alone does not end the loop: whatever is queued is handled first.
    if (queue_.empty()) return;
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    // After a failure entries are still taken out and freed, but not written, so the queue keeps
    // moving.
    const bool skip = failed_;
    // Writing happens without the lock, so push() never waits for the file.
    lock.unlock();
    const Clock::time_point start = Clock::now();
    std::string error;
    if (!skip) {
      try {
        writer_->write(e.block);
      } catch (const std::exception &x) {
        error = x.what();
      }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t bytes = e.bytes;
    const uint64_t frames = e.block.frames;
    e = Entry{};  // frees the block before the queue counts its bytes as gone
    lock.lock();
    bytes_ -= bytes;
    if (!error.empty() && !failed_) {
      failed_ = true;
      failure_ = error;
    }
    if (!skip) {
      busy_seconds_ += took;
      written_seconds_ += static_cast<double>(frames) / frame_rate_;
    }
  }
}

RecorderState Recorder::state() {
  const double pool_busy = pool_.busy_seconds();
  std::lock_guard<std::mutex> lock(mutex_);
  RecorderState s;
  const double capacity = static_cast<double>(std::max<size_t>(capacity_, 1));
  s.queue_share = static_cast<double>(bytes_) / capacity;
  s.queue_peak = static_cast<double>(peak_) / capacity;
  s.dropped_frames = dropped_frames_;
  s.dropped_blocks = dropped_blocks_;
  if (written_seconds_ > 0 && busy_seconds_ > 0) {
    // With 60 s of data written in 2 s the file thread manages 30 times real time. If 4 workers
    // were busy for 16 s in total, they allow 60 * 4 / 16 = 15, and the lower figure is reported.
    double h = written_seconds_ / busy_seconds_;
    if (pool_.threads() > 0 && pool_busy > 0) {
      h = std::min(h, written_seconds_ * pool_.threads() / pool_busy);
    }
    s.headroom = h;
  }
  return s;
}

bool Recorder::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

std::string Recorder::failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

void Recorder::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the file thread cannot check the condition, miss the notification
    // and then sleep for good.
    closing_ = true;
  }
  wake_.notify_all();
  // May be called again: the destructor stops once more after finish() or discard().
  if (thread_.joinable()) thread_.join();
}

void Recorder::finish(Outcome &out) {
  stop();
  // The file thread has been joined, so its fields are read without the mutex from here on.
  out.dropped_frames = dropped_frames_;
  // If 100 lost frames were counted and 40 of them lay in dropped blocks of 256 frames, 60 stay
  // lost and 256 are added as overrun. The min() keeps the unsigned counts from wrapping below
  // zero.
  out.gaps.lost_frames -= std::min(out.gaps.lost_frames, dropped_gaps_.lost_frames);
  out.gaps.invalid_frames -= std::min(out.gaps.invalid_frames, dropped_gaps_.invalid_frames);
  out.gaps.overrun_frames -= std::min(out.gaps.overrun_frames, dropped_gaps_.overrun_frames);
  out.gaps.overrun_frames += dropped_frames_;
  std::string error = failure_;
  if (error.empty()) {
    try {
      writer_->finish(out);
      return;
    } catch (const std::exception &x) {
      error = x.what();
    }
  }
  writer_->abandon();
  const std::string parts = writer_->part_files();
  throw Failure(error + (parts.empty() ? "" : "; what was recorded is kept in " + parts));
}

void Recorder::discard() {
  stop();
  writer_->discard();
}

}  // namespace kvda::tool
