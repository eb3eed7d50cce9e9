// The version-2 receiver thread: the receive loop that feeds the stream's datagrams from msock to
// the parser (receiver_v2.cpp), in frame mode or as the raw service capture.
#include "network/net_state.h"
#include "network/receiver.h"
#include "network/receiver_v2.h"

namespace kvda::net {

namespace {

// One datagram into pktbuf64, or a result below 2 (the 10 ms time-out gives -1). A datagram from
// any host but the rack counts as none, so no other host can inject words into the stream.
int receive_datagram() {
  std::uint32_t source = 0;
  const int n = platform::recv_datagram(msock, pktbuf64, kV2MaxDatagram, &source);
  if (n > 0 && rack_address != 0 && source != rack_address) return -1;
  return n;
}

// Every receive goes to the parser, which looks at do_quit first and ends the loop.
int listen_v2(bool service) {
  V2Stream stream;
  v2_start(stream, service);
  while (handle_datagram_v2(stream, pktbuf64, receive_datagram())) {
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
