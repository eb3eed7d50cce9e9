// One run of the whole path as an application has it: the simulated rack streams (in real time
// or as fast as it can encode), the library is initialised against it through its public
// functions, an application thread reads the ring by kvda.h's reader contract, and at the end the
// library's statistics are held against the simulator's own count of what it sent.
#pragma once

#include <cstdint>
#include <string>

#include "kvda.h"
#include "kvda/sim/rack.h"
#include "stream_layout.h"

namespace kvda::bench {

struct SimRunResult {
  bool ok = false;
  std::string error;
  int divisor = 0;              // the clock the library chose
  std::uint16_t decimated = 0;  // slots the library marked decimated
  double stream_seconds = 0;    // from kvda_start to kvda_stop
  double cpu_seconds = 0;       // the receiver thread's CPU time until kvda_stop returned
  kvda::sim::StreamCounters sent;
  kvda_stats_t stats{};
  std::uint64_t received = 0;    // data datagrams the library decoded (zero packets not counted)
  std::uint64_t words_read = 0;  // sample words the reader consumed
  std::uint64_t lost() const {
    return sent.packets_sent > received ? sent.packets_sent - received : 0;
  }
};

SimRunResult sim_run(const StreamLayout &layout, bool realtime, double seconds, int ring_words);

}  // namespace kvda::bench
