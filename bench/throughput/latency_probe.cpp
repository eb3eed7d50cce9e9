// The publication probe: polls kvda_get_frame_count every few microseconds with a fine timer
// slack and keeps, per datagram, the first time its frames were seen published.
#include "latency_probe.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "kvda.h"

namespace kvda::bench {

namespace {

// A sleep of 10 us between polls; the call and the wake-up come on top, so the real period is
// longer and stop() reports it as measured.
constexpr long kPollNs = 10000;

// Nearest rank in an ascending list, without interpolation: for 200 samples and q = 0.99 the
// position 197.01 rounds to index 197.
double percentile(const std::vector<double> &sorted, double q) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PublicationProbe::PublicationProbe(int version, std::size_t capacity)
    : version_(version), published_ns_(capacity, 0) {
  thread_ = std::thread([this] { run(); });
}

// After stop() the thread is already joined and this does nothing; otherwise the join is needed,
// since destroying a joinable std::thread terminates the program.
PublicationProbe::~PublicationProbe() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
}

// The division rounds down, so a partly published datagram does not count: version 3 gives 0 at 63
// frames and 1 at 64, version 2 gives 0 at 28 and 1 at 29.
std::int64_t PublicationProbe::datagrams_published(std::int64_t frames) const {
  if (version_ >= 3) return frames / 64;
  return (frames + 3) / 32;
}

void PublicationProbe::run() {
  // Timer slack belongs to the calling thread, so it is set here and not in the constructor.
  // Linux's usual 50 us would swamp the 10 us sleep.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  started_ns_ = steady_ns();
  const auto capacity = static_cast<std::int64_t>(published_ns_.size());
  std::int64_t seen = 0;
  while (!quit_.load(std::memory_order_relaxed)) {
    // The cast to 32 bits unsigned keeps a count with its top bit set from turning negative when
    // widened; the cap at capacity keeps the index below in range.
    const std::int64_t now_published =
        std::min(capacity, datagrams_published(static_cast<std::uint32_t>(kvda_get_frame_count())));
    if (now_published > seen) {
      const std::int64_t t = steady_ns();
      // One poll may find several datagrams, which then share its time. As seen only grows, a time
      // once noted is never overwritten.
      for (; seen < now_published; ++seen)
        published_ns_[static_cast<std::size_t>(seen)] = t;
    }
    ++polls_;
    timespec ts{0, kPollNs};
    nanosleep(&ts, nullptr);
  }
  ended_ns_ = steady_ns();
}

LatencyFigures PublicationProbe::stop(const std::vector<std::int64_t> &send_ns) {
  quit_.store(true);
  // The join must come before the reads below: the times and poll counters are plain fields that
  // the thread writes without a lock.
  if (thread_.joinable()) thread_.join();
  std::vector<double> us;
  const std::size_t n = std::min(send_ns.size(), published_ns_.size());
  for (std::size_t k = 0; k < n; ++k) {
    if (send_ns[k] != 0 && published_ns_[k] != 0) {
      us.push_back(1e-3 * static_cast<double>(published_ns_[k] - send_ns[k]));
    }
  }
  std::sort(us.begin(), us.end());
  LatencyFigures f;
  f.samples = us.size();
  f.median_us = percentile(us, 0.5);
  f.p99_us = percentile(us, 0.99);
  f.max_us = us.empty() ? 0 : us.back();
  f.poll_us = polls_ != 0 ? 1e-3 * static_cast<double>(ended_ns_ - started_ns_) /
                                static_cast<double>(polls_)
                          : 0;
  return f;
}

}  // namespace kvda::bench
