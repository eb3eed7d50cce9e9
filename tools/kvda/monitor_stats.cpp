// Rolling sums of a served stream in buckets of a quarter of the window.
#include "monitor_stats.h"

#include <algorithm>
#include <cmath>

namespace kvda::tool {
namespace {

// Sums each channel of a stream over a rolling window without keeping the samples. block() adds
// every value to the newest bucket, which bucket() replaces once it is a quarter window old or the
// run changes, so a 1 s window uses 0.25 s buckets. age() drops old buckets whole, since a minimum
// or maximum can't be subtracted again; block() doesn't call it, so the caller must. sums() merges
// what is left, and frames_per_second() compares a bucket's first block with the latest header.
constexpr int kBucketsPerWindow = 4;

}  // namespace

// The first value sets both limits: they start at 0, which would otherwise stay as the minimum of
// a channel running from 3 to 5.
void ChannelSums::add(double v) {
  if (samples == 0) {
    min = max = v;
  } else {
    min = std::min(min, v);
    max = std::max(max, v);
  }
  ++samples;
  sum += v;
  squares += v * v;
}

void ChannelSums::merge(const ChannelSums &o) {
  if (o.samples != 0) {
    min = samples == 0 ? o.min : std::min(min, o.min);
    max = samples == 0 ? o.max : std::max(max, o.max);
  }
  // Comes after the limits, which test whether this side was still empty.
  samples += o.samples;
  missing += o.missing;
  sum += o.sum;
  squares += o.squares;
}

StreamWatch::StreamWatch(std::string endpoint, double window_s)
    : endpoint_(std::move(endpoint)), window_s_(window_s) {}

void StreamWatch::described(const StreamDescription &d) {
  const bool new_layout =
      !description_ || description_->layout.slots.size() != d.layout.slots.size();
  description_ = d;
  // Buckets hold one entry per slot, so a changed number of slots makes the old ones useless.
  if (new_layout) buckets_.clear();
  if (d.running()) end_text.clear();
}

StreamWatch::Bucket &StreamWatch::bucket(Clock::time_point now, const wire::Header &h) {
  const auto length = std::chrono::duration<double>(window_s_ / kBucketsPerWindow);
  if (buckets_.empty() || now - buckets_.back().start >= length || buckets_.back().run != h.run) {
    Bucket b;
    b.start = now;
    b.run = h.run;
    // Counting starts at the end of the first block, so that block's own frames stay out of the
    // rate.
    b.first_end = h.first_frame + h.frames;
    b.first_host_ns = h.host_time_ns;
    for (const reader::SlotLayout &s : description_->layout.slots)
      b.channels.emplace_back(static_cast<size_t>(s.channels));
    buckets_.push_back(std::move(b));
  }
  return buckets_.back();
}

void StreamWatch::block(const StreamDescription &d, const wire::BlockView &b,
                        Clock::time_point now) {
  // Sets description_ before bucket() reads it, and may clear the buckets, so it must come before
  // the reference is taken.
  if (!description_ || description_->stream_id != d.stream_id) described(d);
  if (!first_block_) first_block_ = now;
  ++blocks;
  last = b.header;
  last_block_ = now;
  gaps.lost_frames += b.header.gaps.lost_frames;
  gaps.overrun_frames += b.header.gaps.overrun_frames;
  gaps.invalid_frames += b.header.gaps.invalid_frames;
  Bucket &bk = bucket(now, b.header);
  const std::vector<reader::SlotLayout> &slots = d.layout.slots;
  for (size_t i = 0; i < slots.size() && i < bk.channels.size(); ++i) {
    const size_t channels = static_cast<size_t>(slots[i].channels);
    // The bucket was laid out for another channel count, so the slot is skipped until a new bucket
    // opens.
    if (bk.channels[i].size() != channels) continue;
    const size_t n = static_cast<size_t>(b.header.slots[i].rows) * channels;
    for (size_t k = 0; k < n; ++k) {
      // Values lie row by row: with 4 channels, k = 6 is channel 2 of row 1.
      const size_t c = k % channels;
      const float v =
          b.header.codes() ? reader::code_value(b.code(i, k), slots[i].channel[c]) : b.value(i, k);
      // One NaN added to the sums would turn the mean and RMS of the whole window into NaN.
      if (std::isnan(v)) {
        ++bk.channels[i][c].missing;
      } else {
        bk.channels[i][c].add(v);
      }
    }
  }
}

void StreamWatch::missed(const MissedBlocks &m) {
  dropped_blocks += m.blocks;
  dropped_frames += m.frames;
}

void StreamWatch::ended(const std::string &text) {
  end_text = text;
}

void StreamWatch::age(Clock::time_point now) {
  const auto window = std::chrono::duration<double>(window_s_);
  // With a 1 s window, a bucket begun 1.01 s ago goes whole, along with its blocks from 0.8 s ago.
  while (!buckets_.empty() && now - buckets_.front().start > window)
    buckets_.pop_front();
}

double StreamWatch::covered(Clock::time_point now) const {
  if (!first_block_) return 0;
  return std::min(window_s_, std::chrono::duration<double>(now - *first_block_).count());
}

// Frames of the stream over the server's time between the window's first block of the current
// run and the latest block: what the rack delivered, whether or not every block got here.
double StreamWatch::frames_per_second(Clock::time_point now) const {
  // The rate is built from header times, so without this limit it would hold its last value after
  // the blocks stop.
  if (!last || buckets_.empty() || now - last_block_ > std::chrono::seconds(1)) return 0;
  const Bucket *first = nullptr;
  for (const Bucket &b : buckets_) {
    if (b.run == last->run) {
      first = &b;
      break;
    }
  }
  if (first == nullptr) return 0;
  const double seconds = (last->host_time_ns - first->first_host_ns) * 1e-9;
  const uint64_t end = last->first_frame + last->frames;
  // The end test keeps the unsigned difference from wrapping. From frame 1100 to 11100 in 0.5 s
  // gives 20000 frames/s.
  return seconds > 0.05 && end > first->first_end ? (end - first->first_end) / seconds : 0;
}

std::vector<std::vector<ChannelSums>> StreamWatch::sums() const {
  std::vector<std::vector<ChannelSums>> out;
  if (!description_) return out;
  for (const reader::SlotLayout &s : description_->layout.slots)
    out.emplace_back(static_cast<size_t>(s.channels));
  for (const Bucket &b : buckets_) {
    for (size_t i = 0; i < out.size() && i < b.channels.size(); ++i) {
      for (size_t c = 0; c < out[i].size() && c < b.channels[i].size(); ++c)
        out[i][c].merge(b.channels[i][c]);
    }
  }
  return out;
}

}  // namespace kvda::tool
