// Publication latency of the library's receiver: a thread that watches the published frame count
// and notes when each datagram's frames became visible, set against the times the sender sent
// them. It polls, as readers do, so its figures carry up to one poll period of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace kvda::bench {

struct LatencyFigures {
  std::size_t samples = 0;  // datagrams with both a send and a publication time
  double median_us = 0;
  double p99_us = 0;
  double max_us = 0;
  double poll_us = 0;  // the probe's mean poll period
};

class PublicationProbe {
 public:
  // Version 3: datagram k is published once the frame count reaches 64 (k + 1). Version 2: once
  // it reaches 32 (k + 1) - 3: the receiver's first two frames go to its re-synchronisation, and
  // the last frame of a datagram is published with the next frame header, which the next
  // datagram brings. Room for `capacity` datagrams.
  PublicationProbe(int version, std::size_t capacity);
  ~PublicationProbe();
  PublicationProbe(const PublicationProbe &) = delete;
  PublicationProbe &operator=(const PublicationProbe &) = delete;

  // Ends the watch; the figures over the datagrams sent at send_ns (steady clock, ns; 0: not
  // sent) that were seen published.
  LatencyFigures stop(const std::vector<std::int64_t> &send_ns);

 private:
  void run();
  std::int64_t datagrams_published(std::int64_t frames) const;

  int version_;
  std::vector<std::int64_t> published_ns_;
  std::atomic<bool> quit_{false};
  std::uint64_t polls_ = 0;
  std::int64_t started_ns_ = 0, ended_ns_ = 0;
  std::thread thread_;
};

// Steady-clock time in nanoseconds, as the sender and the probe note it.
std::int64_t steady_ns();

}  // namespace kvda::bench
