// What `kvda monitor` keeps of each served stream: per slot and channel the minimum, maximum,
// mean and RMS of the values over a rolling window (the last second), the rate the frames came
// at, and the counters that say whether anything went missing on the way.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "stream_description.h"
#include "subscriber.h"
#include "wire_format.h"

namespace kvda::tool {

struct ChannelSums {
  uint64_t samples = 0;  // values that arrived
  uint64_t missing = 0;  // samples marked missing
  double sum = 0, squares = 0;
  double min = 0, max = 0;
  void add(double v);
  void merge(const ChannelSums &o);
};

class StreamWatch {
 public:
  using Clock = std::chrono::steady_clock;
  StreamWatch(std::string endpoint, double window_s);

  void described(const StreamDescription &d);
  void block(const StreamDescription &d, const wire::BlockView &b, Clock::time_point now);
  void missed(const MissedBlocks &m);
  void ended(const std::string &text);
  // Drops what fell out of the window.
  void age(Clock::time_point now);

  const std::string &endpoint() const { return endpoint_; }
  const std::optional<StreamDescription> &description() const { return description_; }
  bool has_data() const { return first_block_.has_value(); }
  // Seconds of data in the window now, at most the window.
  double covered(Clock::time_point now) const;
  double frames_per_second(Clock::time_point now) const;
  // Sums over the window: [slot index][channel].
  std::vector<std::vector<ChannelSums>> sums() const;

  uint64_t blocks = 0;          // received
  uint64_t dropped_blocks = 0;  // missed: the server dropped them for this subscriber
  uint64_t dropped_frames = 0;
  reader::GapCounts gaps;            // gap markers of the blocks received
  std::optional<wire::Header> last;  // the latest block's header
  std::string end_text;              // why the run being watched ended, if it did

 private:
  struct Bucket {
    Clock::time_point start;  // when its first block came
    uint32_t run = 0;
    // The end frame of its first block and when the server read it: the rate is the server's,
    // whenever the blocks reach this program.
    uint64_t first_end = 0;
    int64_t first_host_ns = 0;
    std::vector<std::vector<ChannelSums>> channels;
  };
  Bucket &bucket(Clock::time_point now, const wire::Header &h);

  std::string endpoint_;
  double window_s_;
  std::optional<StreamDescription> description_;
  std::optional<Clock::time_point> first_block_;
  Clock::time_point last_block_;
  std::deque<Bucket> buckets_;
};

}  // namespace kvda::tool
