// The version-2 receiver thread: the receive loop that feeds the stream's datagrams from msock to
// the parser (receiver_v2.cpp), in frame mode or as the raw service capture.
#include "network/net_state.h"
#include "network/receiver.h"
#include "network/receiver_v2.h"

namespace kvda::net {

namespace {

// One datagram into pktbuf64, or a result below 2 (the 10 ms time-out gives -1), with the time
// it reached the socket. A datagram from any host but the rack counts as none, so no other host
// can inject words into the stream.
int receive_datagram(std::int64_t *arrival_ns) {
  std::uint32_t source = 0;
  const int n = platform::recv_datagram_timed(msock, pktbuf64, kV2MaxDatagram, &source, arrival_ns);
  if (n > 0 && rack_address != 0 && source != rack_address) return -1;
  return n;
}

// Every receive goes to the parser, which looks at do_quit first and ends the loop. The arrival
// times are the socket's own (not when this thread got round to the datagram), so that a
// receiver that fell behind still tells how long a gap in the stream lasted.
int listen_v2(bool service) {
  V2Stream stream;
  v2_start(stream, service);
  if (!service) platform::enable_arrival_times(msock);
  std::int64_t arrival = 0;
  while (true) {
    const int n = receive_datagram(&arrival);
    if (!handle_datagram_v2(stream, pktbuf64, n, arrival)) break;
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
