// A subscriber of the benchmark: a thread with its own SUB socket that takes every message,
// checks the block numbers and notes, for each block, how long after the server read it from
// the ring it arrived (both clocks are this host's CLOCK_REALTIME).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

namespace kvda::bench {

struct SubscriberTally {
  uint64_t blocks = 0;
  uint64_t missed_blocks = 0;  // sequence numbers that never came
  uint64_t gap_frames = 0;     // frames the server marked missing (lost, overrun, invalid)
  uint64_t bytes = 0;
  std::vector<double> latency_ms;
};

class BenchSubscriber {
 public:
  BenchSubscriber(zmq::context_t &context, const std::string &endpoint);
  ~BenchSubscriber();
  // Counting starts now (what came before was the warm-up) and ends with stop().
  void start_counting() { counting_.store(true); }
  SubscriberTally stop();

 private:
  void run();
  zmq::socket_t socket_;
  std::atomic<bool> counting_{false}, quit_{false};
  SubscriberTally tally_;
  std::thread thread_;
};

}  // namespace kvda::bench
