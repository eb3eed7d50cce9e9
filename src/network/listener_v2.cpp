// The version-2 receiver thread: the receive loop that feeds the stream's datagrams from msock to
// the parser (receiver_v2.cpp), in frame mode or as the raw service capture, a batch of
// datagrams per receive.
#include "network/net_state.h"
#include "network/receive_batch.h"
#include "network/receiver.h"
#include "network/receiver_v2.h"

namespace kvda::net {

namespace {

// Every datagram, and every receive that found none, goes to the parser, which looks at do_quit
// first and ends the loop. A datagram from any host but the rack counts as none, so no other
// host can inject words into the stream.
int listen_v2(bool service) {
  V2Stream stream;
  v2_start(stream, service);
  platform::DatagramBatch batch;
  open_receive_batch(batch, kV2MaxDatagram);
  for (;;) {
    const int n = receive_batch(batch);
    if (n == 0 && !handle_datagram_v2(stream, pktbuf64, -1)) return 0;
    for (int i = 0; i < n; ++i) {
      const platform::Datagram &d = batch.datagrams[i];
      const auto *bytes = static_cast<const std::uint8_t *>(d.buffer);
      if (!handle_datagram_v2(stream, bytes, from_rack(d) ? d.length : -1)) return 0;
    }
    pause_after_receive(n);
  }
}

}  // namespace

int udp_listener_v2() {
  return listen_v2(false);
}

int udp_listener_service() {
  return listen_v2(true);
}

}  // namespace kvda::net
