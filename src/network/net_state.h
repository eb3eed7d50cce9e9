// Private state of the network module: the rack connection, the ring buffer as the receivers
// see it, the published status and the cross-thread flags. One instance per process.
#ifndef KVDA_NET_STATE_H
#define KVDA_NET_STATE_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kvda.h"
#include "network/ring_buffer.h"
#include "platform/platform.h"

namespace kvda::net {

// The frame counter is 64-bit on Linux and 32-bit on Windows, like the statistics' `packets`.
#if defined(_WIN32)
using frame_count_t = std::int32_t;
#else
using frame_count_t = std::int64_t;
#endif

// Rack connection (owned by the control channel).
extern platform::socket_t tsock;    // control connection (TCP)
extern platform::socket_t msock;    // stream socket (UDP)
extern std::uint32_t rack_address;  // the rack's IPv4 address, network order; 0 = accept any
extern platform::thread_t udptid;
extern std::atomic<int> do_quit;

// Published under ptr_lock.
extern std::mutex ptr_lock;
extern int buffer_ptr;
extern frame_count_t frame_cnt;
extern kvda_stats_t kvda_stats;

// The receiver's working statistics; only the receiver thread touches them.
extern kvda_stats_t xs;

// Cross-thread flags, read and cleared by the receiver without the lock.
extern std::atomic<int> new_stream;
extern std::atomic<int> sync_mod_0_ch_0;

// The clock divisor of the latest announced stream (0: unknown): its frame rate is the 48 MHz
// base clock divided by it. Written before new_stream is set, read when the stream is taken up.
extern std::atomic<int> stream_divisor;
constexpr double kBaseClockHz = 48000000.0;

// Last external-sync level seen by the version-3 receiver: -1 none yet, 0 low, 0x8000 high.
extern int ext_sync_state;

// Receive buffer shared by both receivers (one receiver runs at a time). The version-3 receiver
// asks for at most 1296 bytes, the version-2 receive loop for at most 1536.
constexpr int kV3MaxDatagram = 1296;
constexpr int kV2MaxDatagram = 1536;
alignas(16) extern std::uint8_t pktbuf64[kV2MaxDatagram];

// Adds n to a 32-bit counter of the statistics, which stops at its largest value instead of
// wrapping: a count that overflows still reads as a very large one, never as a small one.
inline void count_up(std::uint32_t &counter, std::uint64_t n) {
  const std::uint64_t sum = static_cast<std::uint64_t>(counter) + n;
  counter = sum < n || sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

// Publication: under ptr_lock, store the write index, add the frames and (when asked) copy xs.
inline void publish(int write_index, int frames, bool copy_stats) {
  std::lock_guard<std::mutex> lock(ptr_lock);
  buffer_ptr = write_index;
  frame_cnt += frames;
  if (copy_stats) kvda_stats = xs;
}

inline void publish_stats() {
  std::lock_guard<std::mutex> lock(ptr_lock);
  kvda_stats = xs;
}

// Where a receiver starts writing. Only the receiver thread ever stores buffer_ptr, so its own
// read needs no lock.
inline int start_index() {
  return buffer_ptr & ring_mask();
}

}  // namespace kvda::net

#endif
