// The rack server's control side: one TCP connection at a time on port 3666 (a new one
// replaces the old), request headers answered in order, with the reply-transport faults
// (no reply, late reply, reply cut off, oversized reply) applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "rack_state.h"

namespace kvda::sim {

class ControlServer {
 public:
  ControlServer(RackState &state, int listen_fd);
  ~ControlServer();
  bool start(std::string *error);
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Output {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    bool close_after = false;
  };
  void run();
  void accept_client();
  void close_client();
  enum class Received { some, end, error };
  Received receive();
  void parse();
  void answer(const Request &req);
  void flush();

  RackState &state_;
  int listen_fd_;
  int wake_[2] = {-1, -1};
  int client_ = -1;
  std::thread thread_;
  std::vector<uint8_t> in_;
  std::deque<Output> out_;
  size_t out_bytes_ = 0;
  bool closing_ = false;          // no more requests are read from this connection
  bool close_when_sent_ = false;  // closed once the queued replies are out
  Clock::time_point last_due_{};
};

}  // namespace kvda::sim
