// The exported bridge-balance entry: refuses when balancing cannot work (no library, service
// mode, no model-85 module, acquisition running) and otherwise runs the autobalance procedure
// on the device-control module's ring buffer.
#include <cstdio>

#include "kvda.h"
#include "kvda_ctrl/ctrl_state.h"
#include "network/net_api.h"
#include "network/ring_buffer.h"

namespace {

int refuse(const char *text, int code) {
  std::snprintf(kvda_message, sizeof kvda_message, "%s", text);
  return code;
}

}  // namespace

extern "C" KVDA_API int KVDA_CALL kvda85_autobalance(void) {
  using namespace kvda::ctrl;
  if (!initialised()) return refuse("Not initialized", -1);
  if (kvda_service_mode != 0) return refuse("Not supported in service mode", -1);
  if (count85 == 0) return refuse("No kvda85 modules", -2);
  if (kvda_started != 0) return refuse("Cannot autobalance while running", -3);
  const kvda::net::RingView ring = kvda::net::ring();
  return do_kvda85_autobalance(ring.base, ring.mask);
}
