// The ring buffer's status functions: the published write index, the frame count, the
// statistics, the announcement of a new stream and the sync-frame request.
#include <atomic>
#include <cstring>

#include "kvda.h"
#include "network/net_api.h"
#include "network/net_state.h"

using namespace kvda;
using namespace kvda::net;

extern "C" {

KVDA_API int KVDA_CALL kvda_get_buffer_ptr(void) {
  std::lock_guard<std::mutex> lock(ptr_lock);
  return buffer_ptr;
}

KVDA_API int kvda_get_frame_count(void) {
  frame_count_t n;
  {
    std::lock_guard<std::mutex> lock(ptr_lock);
    n = frame_cnt;
  }
  return static_cast<int>(static_cast<std::uint32_t>(n));
}

KVDA_API void KVDA_CALL kvda_get_stats(kvda_stats_t *stats) {
  if (stats == nullptr) return;
  std::lock_guard<std::mutex> lock(ptr_lock);
  *stats = kvda_stats;
}

KVDA_API void net_ctl_clear_stats(void) {
  std::lock_guard<std::mutex> lock(ptr_lock);
  std::memset(&kvda_stats, 0, sizeof kvda_stats);
  new_stream.store(1);
}

KVDA_API void KVDA_CALL kvda_sync_frame_request(void) {
  if (kvda_service_mode != 0) return;
  // A sequentially consistent read-modify-write is a full barrier on every target (and, unlike
  // a stand-alone fence, understood by the thread sanitizer).
  sync_mod_0_ch_0.exchange(1, std::memory_order_seq_cst);
}

}  // extern "C"
