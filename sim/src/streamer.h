// The stream thread: sends version-3 packets or version-2 datagrams from the rack's address to
// the control peer while the run bit is set, paced by a steady clock (or as fast as possible),
// with the stream faults applied.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kvda/sim/rack.h"
#include "rack_state.h"

namespace kvda::sim {

// The stream counters, kept apart from the thread so that they outlive it and can be read
// without touching the rack's start/stop lock.
struct CounterBox {
  mutable std::mutex mu;
  StreamCounters c;
  StreamCounters get() const {
    std::lock_guard<std::mutex> lock(mu);
    return c;
  }
};

class Streamer {
 public:
  Streamer(RackState &state, int udp_fd, CounterBox &counters);
  ~Streamer();
  void start();
  void stop();
  void wake();

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  void begin(const StreamPlan &plan);
  void end();
  void send_unit(const StreamPlan &plan);
  void deliver(const StreamPlan &plan, const uint8_t *data, size_t size);
  void send_datagram(const StreamPlan &plan, const uint8_t *data, size_t size, bool status);
  // Waits until deadline (or a change or stop); false once stopping.
  bool wait(Clock::time_point deadline, bool forever);

  RackState &state_;
  int fd_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool changed_ = false;

  CounterBox &box_;

  // Current stream, thread-local.
  bool streaming_ = false;
  uint64_t epoch_ = 0;
  uint64_t index_ = 0;     // data datagrams generated in this stream
  uint64_t frame_ = 0;     // frame number since the stream started
  uint64_t sequence_ = 0;  // next version-3 sequence number
  bool jumped_ = false;
  uint16_t mask_ = 0;
  uint16_t decimated_ = 0;
  int divisor_ = 0;
  Clock::time_point t0_;
  uint64_t units_since_t0_ = 0;
  std::vector<uint8_t> held_;  // a datagram held back by the reorder fault
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> out_;
};

}  // namespace kvda::sim
