// Starting and stopping the receiver thread. The stop sets do_quit, waits for the thread (its
// 10 ms receive time-out bounds that) and only then closes the stream socket, so the thread never
// receives on a descriptor that has been closed and perhaps reused.
#include "network/net_state.h"
#include "network/receiver.h"

namespace kvda::net {

namespace {

ReceiverKind last_started = ReceiverKind::version2;

int (*entry_of(ReceiverKind kind))() {
  switch (kind) {
    case ReceiverKind::version3:
      return udp_listener_v3;
    case ReceiverKind::service_capture:
      return udp_listener_service;
    case ReceiverKind::version2:
      break;
  }
  return udp_listener_v2;
}

}  // namespace

int start_receiver(ReceiverKind kind) {
  last_started = kind;
  return platform::thread_start(&udptid, entry_of(kind));
}

ReceiverKind last_receiver() {
  return last_started;
}

void stop_network() {
  do_quit.store(1);
  if (udptid != platform::kNoThread) platform::thread_join(udptid);
  udptid = platform::kNoThread;
  if (msock != platform::kNoSocket) platform::close_socket(msock);
  msock = platform::kNoSocket;
}

int attach_receiver_for_test(platform::socket_t sock, std::uint32_t rack_address_be,
                             std::uint32_t *buffer, int length, ReceiverKind kind) {
  msock = sock;
  rack_address = rack_address_be;
  set_ring(buffer, length);
  frame_cnt = 0;
  do_quit.store(0);
  if (platform::set_recv_timeout(sock, 10) != 0) return -1;
  return start_receiver(kind);
}

}  // namespace kvda::net
