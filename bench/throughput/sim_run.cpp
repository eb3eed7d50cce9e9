// The end-to-end run against the simulated rack through kvda_init, kvda_start, kvda_stop and
// kvda_close, with a reader thread polling the ring as applications do.
#include "sim_run.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "network/net_state.h"
#include "receivers.h"

namespace kvda::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Each attempt builds a new Rack on a newly chosen loopback address, so an address that cannot be
// used costs one attempt of ten, not the run. On success *ip is the address the returned rack
// listens on, the one kvda_init must be given.
std::unique_ptr<kvda::sim::Rack> start_rack(const kvda::sim::RackConfig &cfg, std::string *ip,
                                            std::string *error) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto rack = std::make_unique<kvda::sim::Rack>(cfg);
    *ip = kvda::sim::free_loopback_address();
    if (rack->start(*ip, error)) return rack;
  }
  return nullptr;
}

// Consumes the ring up to the published index every millisecond until told to stop.
class RingReader {
 public:
  // The mask wraps the index only if words is a power of two: with 8 words the mask is 7, and
  // index 7 is followed by (7 + 1) & 7 = 0. Reading starts at the index published now, so earlier
  // ring contents are not counted.
  RingReader(const std::uint32_t *ring, int words) : ring_(ring), mask_(words - 1) {
    read_ = kvda_get_buffer_ptr();
    thread_ = std::thread([this] { run(); });
  }
  ~RingReader() { stop(); }
  // May be called twice, as the destructor does after an explicit stop: the second call finds
  // nothing to join. words_ needs no atomic because it is read here only after the join.
  std::uint64_t stop() {
    quit_.store(true);
    if (thread_.joinable()) thread_.join();
    return words_;
  }

 private:
  void run() {
    std::uint32_t sum = 0;
    while (!quit_.load()) {
      // One snapshot bounds each pass. Equal indices mean nothing new, so the reader has to stay
      // less than a whole ring behind.
      const int end = kvda_get_buffer_ptr();
      while (read_ != end) {
        sum += ring_[read_];  // touch every word, as a reader copying it out would
        read_ = (read_ + 1) & mask_;
        ++words_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sink_ = sum;
  }

  const std::uint32_t *ring_;
  int mask_;
  int read_ = 0;
  std::uint64_t words_ = 0;
  std::uint32_t sink_ = 0;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace

SimRunResult sim_run(const StreamLayout &layout, bool realtime, double seconds, int ring_words) {
  SimRunResult r;
  std::string ip;
  auto rack = start_rack(rack_config(layout, realtime), &ip, &r.error);
  if (!rack) return r;

  std::uint32_t *ring = kvda_init(ring_words, ip.c_str());
  if (ring == nullptr) {
    r.error = std::string("kvda_init: ") + kvda_message;
    return r;
  }
  // Channel counts go in slot by slot before the clock and the flags are read below, so the result
  // reports the state after these updates.
  for (int s = 0; s < 8; ++s) {
    if (kvdcfg[s].type == 0) continue;
    kvdcfg[s].num_channels = static_cast<std::uint8_t>(layout.slots[s].num_channels);
    if (kvda_update(s) != 0) {
      r.error = std::string("kvda_update: ") + kvda_message;
      kvda_close();
      return r;
    }
  }
  double base = 0;
  int lo = 0, hi = 0;
  r.divisor = kvda_get_clock(&base, &lo, &hi);
  for (int s = 0; s < 8; ++s) {
    // The same flag bit that fill_records sets; slots 4 to 7 marked give 0xF0.
    if ((kvdcfg[s].flags & 0x100) != 0)
      r.decimated = static_cast<std::uint16_t>(r.decimated | 1u << s);
  }

  {
    // Created before kvda_start so that its start index precedes the stream, and stopped before
    // kvda_close ends the library's use of the ring.
    RingReader reader(ring, ring_words);
    const double cpu0 = thread_cpu_seconds(kvda::net::udptid);
    const Clock::time_point t0 = Clock::now();
    if (kvda_start() != 0) {
      r.error = std::string("kvda_start: ") + kvda_message;
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      // The stream runs until the stop command; kvda_stop then waits for it to go quiet.
      r.stream_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      if (kvda_stop() != 0) r.error = std::string("kvda_stop: ") + kvda_message;
    }
    r.cpu_seconds = thread_cpu_seconds(kvda::net::udptid) - cpu0;
    r.words_read = reader.stop();
  }
  kvda_get_stats(&r.stats);
  r.sent = rack->counters();
  const auto packets = static_cast<std::uint64_t>(r.stats.packets);
  const std::uint64_t zero = layout.version >= 3 ? r.stats.lost_packets : 0;
  // With version 3, 1000 packets of which 10 lost give 990 received; the comparison keeps the
  // unsigned subtraction from wrapping.
  r.received = packets >= zero ? packets - zero : 0;
  kvda_close();
  rack->stop();
  r.ok = r.error.empty();
  return r;
}

}  // namespace kvda::bench
