// The exported bridge-balance entry's checks: refuses when balancing cannot work (no library,
// service mode, no model-85 module, acquisition running) and otherwise runs the autobalance
// procedure on the ring buffer the library holds.
#include "autobalance/autobalance.h"
#include "common/exported_data.h"
#include "kvda_ctrl/ctrl_api.h"
#include "kvda_ctrl/ctrl_state.h"
#include "network/ring_buffer.h"

namespace kvda::ctrl {

namespace {

template <msg M>
int refuse(int code) {
  set_message<M>();
  return code;
}

}  // namespace

int balance_bridges() {
  if (!require_initialised()) return -1;
  if (kvda_service_mode != 0) return refuse<msg::not_in_service_mode>(-1);
  if (count85 == 0) return refuse<msg::no_kvda85>(-2);
  if (kvda_started != 0) return refuse<msg::balance_while_running>(-3);
  return ab::balance(net::ring());
}

}  // namespace kvda::ctrl
