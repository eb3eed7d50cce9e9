// The benchmark's rack stand-in on the wire: one thread that sends the pool's datagrams from a
// loopback rack address to the receiver's port, evenly paced at a chosen packet rate or as fast
// as the socket takes them, in batches of one system call. Every datagram arrives at the
// receiver as a datagram of its own, whichever way it was sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "datagram_pool.h"

namespace kvda::bench {

struct SendPlan {
  std::string source_ip = "127.0.0.1";  // the rack's address: the receiver accepts only it
  std::uint16_t dest_port = 0;          // on 127.0.0.1
  double rate = 0;                      // datagrams per second; 0: as fast as possible
  double seconds = 1;                   // how long to send at most
  std::uint64_t datagrams = 0;          // how many to send at most; 0: no limit
  // Hand the kernel runs of datagrams as one send to be cut into datagrams (UDP segmentation
  // offload), which takes the sender's cost per datagram well below the receivers'; otherwise,
  // or where the kernel refuses it, sendmmsg batches.
  bool segmented = true;
  int cpu = -1;  // the CPU the sending thread keeps to; -1: wherever the system puts it
  // When set: the steady-clock time (ns) at which each datagram went to the socket, by its index
  // in the stream, as far as the vector reaches.
  std::vector<std::int64_t> *send_ns = nullptr;
};

struct SendResult {
  std::uint64_t sent = 0;         // datagrams the socket took
  std::uint64_t send_errors = 0;  // failed calls (the datagrams were sent again)
  // Paced runs: the most datagrams that were ever due at once. A real rack sends evenly; a
  // sender that was held up (its CPU taken away) catches up in a burst that may overrun the
  // receiver's buffer through no fault of the receiver.
  std::uint64_t largest_backlog = 0;
  double seconds = 0;      // from the first send to the last
  bool segmented = false;  // the runs went out as segmented sends
  bool ok = false;         // the socket could be set up
  std::string error;
};

class UdpSender {
 public:
  UdpSender(DatagramPool &pool, const SendPlan &plan);
  ~UdpSender();
  UdpSender(const UdpSender &) = delete;
  UdpSender &operator=(const UdpSender &) = delete;

  void start();
  SendResult join();
  // Datagrams sent so far; any thread.
  std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  void run();

  DatagramPool &pool_;
  SendPlan plan_;
  std::thread thread_;
  std::atomic<std::uint64_t> sent_{0};
  SendResult result_;
};

}  // namespace kvda::bench
