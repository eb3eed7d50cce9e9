// The ring buffer's status: the published write index, the frame count, the statistics, the
// announcement of a new stream and the sync-frame request.
#include <atomic>
#include <cstring>

#include "common/exported_data.h"
#include "network/net_api.h"
#include "network/net_state.h"

namespace kvda::net {

int get_buffer_ptr() {
  std::lock_guard<std::mutex> lock(ptr_lock);
  return buffer_ptr;
}

int frame_count() {
  frame_count_t n;
  {
    std::lock_guard<std::mutex> lock(ptr_lock);
    n = frame_cnt;
  }
  return static_cast<int>(static_cast<std::uint32_t>(n));
}

void get_stats(kvda_stats_t *stats) {
  if (stats == nullptr) return;
  std::lock_guard<std::mutex> lock(ptr_lock);
  *stats = kvda_stats;
}

void clear_stats() {
  std::lock_guard<std::mutex> lock(ptr_lock);
  std::memset(&kvda_stats, 0, sizeof kvda_stats);
  new_stream.store(1);
}

void set_stream_divisor(int divisor) {
  stream_divisor.store(divisor);
}

void sync_frame_request() {
  if (kvda_service_mode != 0) return;
  // A sequentially consistent read-modify-write is a full barrier on every target (and, unlike
  // a stand-alone fence, understood by the thread sanitizer).
  sync_mod_0_ch_0.exchange(1, std::memory_order_seq_cst);
}

}  // namespace kvda::net
