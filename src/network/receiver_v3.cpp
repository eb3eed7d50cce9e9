// Placeholder version-3 receiver loop until the decoder lands: waits for do_quit only.
#include "network/net_state.h"
#include "network/receiver.h"

namespace kvda::net {

int udp_listener_v3() {
  while (do_quit.load() == 0) platform::sleep_ms(10);
  return 0;
}

}  // namespace kvda::net
