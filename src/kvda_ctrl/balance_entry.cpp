// The exported bridge-balance entry: refuses when balancing cannot work (no library, service
// mode, no model-85 module, acquisition running) and otherwise runs the autobalance procedure
// on the device-control module's ring buffer.
#include "kvda.h"
#include "kvda_ctrl/ctrl_state.h"
#include "network/net_api.h"
#include "network/ring_buffer.h"

namespace {

template <kvda::msg M>
int refuse(int code) {
  kvda::set_message<M>();
  return code;
}

}  // namespace

extern "C" KVDA_API int KVDA_CALL kvda85_autobalance(void) {
  using namespace kvda::ctrl;
  if (!require_initialised()) return -1;
  if (kvda_service_mode != 0) return refuse<kvda::msg::not_in_service_mode>(-1);
  if (count85 == 0) return refuse<kvda::msg::no_kvda85>(-2);
  if (kvda_started != 0) return refuse<kvda::msg::balance_while_running>(-3);
  const kvda::net::RingView ring = kvda::net::ring();
  return do_kvda85_autobalance(ring.base, ring.mask);
}
