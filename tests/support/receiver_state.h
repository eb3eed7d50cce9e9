// The library's stream state as a receiver test or fuzz input starts from it: the values at load
// (write index, frame count, statistics, flags, stream divisor, external-sync level, sender filter,
// service mode), with no ring until the caller hands one over.
#pragma once

#include "kvda.h"
#include "network/net_state.h"
#include "network/ring_buffer.h"

namespace kvda::test {

inline void reset_stream_state() {
  namespace net = kvda::net;
  net::buffer_ptr = 0;
  net::frame_cnt = 0;
  net::kvda_stats = kvda_stats_t{};
  net::xs = kvda_stats_t{};
  net::new_stream.store(0);
  net::sync_mod_0_ch_0.store(0);
  net::stream_divisor.store(0);
  net::ext_sync_state = -1;
  net::do_quit.store(0);
  net::rack_address = 0;
  net::set_ring(nullptr, 0);
  kvda_service_mode = 0;
}

}  // namespace kvda::test
