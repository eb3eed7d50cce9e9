// The version-2 receiver thread: the receive loop that feeds the stream's datagrams from msock to
// the parser (receiver_v2.cpp), in frame mode or as the raw service capture, a batch of
// datagrams per receive.
#include "network/net_state.h"
#include "network/receive_batch.h"
#include "network/receiver.h"
#include "network/receiver_v2.h"

namespace kvda::net {

namespace {

// do_quit is looked at before every receive, and the parser looks at it before every datagram
// and every frame. A datagram from any host but the rack counts as none, so no other host can
// inject words into the stream. The arrival times are the socket's own (not when this thread got
// round to the datagram, which the pause between receives delays), so that a receiver that fell
// behind still tells how long a gap in the stream lasted.
int listen_v2(bool service) {
  V2Stream stream;
  v2_start(stream, service);
  if (!service) platform::enable_arrival_times(msock);
  platform::DatagramBatch batch;
  open_receive_batch(batch, kV2MaxDatagram);
  while (do_quit.load() == 0) {
    const int n = receive_batch(batch);
    if (n == 0) quiet_v2(stream);
    for (int i = 0; i < n; ++i) {
      const platform::Datagram &d = batch.datagrams[i];
      const auto *bytes = static_cast<const std::uint8_t *>(d.buffer);
      if (!handle_datagram_v2(stream, bytes, from_rack(d) ? d.length : -1, d.arrival_ns)) {
        return 0;
      }
    }
    pause_after_receive(n);
  }
  return 0;
}

}  // namespace

int udp_listener_v2() {
  return listen_v2(false);
}

int udp_listener_service() {
  return listen_v2(true);
}

}  // namespace kvda::net
