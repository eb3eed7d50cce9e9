// One run of the benchmark's own sender into one receiver: the pool's datagrams at a chosen rate
// (or as fast as possible) for a while, then what came in, how fast, at what CPU cost per
// datagram and what was lost, by the sender's count and by the library's statistics.
#pragma once

#include <cstdint>
#include <string>

#include "datagram_pool.h"
#include "latency_probe.h"
#include "receivers.h"
#include "udp_sender.h"

namespace kvda::bench {

struct RunResult {
  bool ok = false;
  std::string error;
  SendResult send;
  std::uint64_t received = 0;  // datagrams the receiver took in, after the stream drained
  double window_seconds = 0;   // from the sender's start to its end
  double rate = 0;             // datagrams received per second within that window
  double cpu_seconds = 0;      // the receiving thread's CPU time over the whole run
  double wall_seconds = 0;     // the whole run, draining included
  ReceiverCount final_count;   // statistics as published at the end (library)
  // Steal time of the receiver's and the sender's CPU over the run, ms; -1 unknown.
  long long receiver_steal_ms = -1;
  long long sender_steal_ms = -1;
  bool has_latency = false;  // paced runs of the library with the publication probe
  LatencyFigures latency;
  std::uint64_t lost() const { return send.sent > received ? send.sent - received : 0; }
  double cpu_per_datagram() const { return received != 0 ? cpu_seconds / received : 0; }
};

// Sends as `plan` says (its port is the receiver's) into the receiver, started for the run and
// kept on receiver_cpu (-1: not kept anywhere). With probe_latency, a paced run into a receiver
// with statistics (the library) also measures the publication latency. The probe is kept on no
// CPU: on a shared machine one kept on a busy CPU waits there and inflates its figures.
RunResult replay_run(Receiver &receiver, DatagramPool &pool, const StreamLayout &layout,
                     SendPlan plan, int receiver_cpu, bool probe_latency);

}  // namespace kvda::bench
