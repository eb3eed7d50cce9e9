// The receiver thread: its two entries, how it is started on a bound stream socket and how it is
// stopped. net_ctl_start and the tests use the same start path.
#ifndef KVDA_RECEIVER_H
#define KVDA_RECEIVER_H

#include <cstdint>

#include "platform/platform.h"

namespace kvda::net {

int udp_listener_v3();
int udp_listener_v2();

// Starts udp_listener_v3 (version3) or udp_listener_v2 as the thread udptid, with msock,
// the ring already set. Returns 0 or the thread-creation error number.
int start_receiver(bool version3);

// Ends the stream side of the rack connection: sets do_quit, joins the thread, then closes msock.
void stop_network();

// Internal entry for tests: runs a receiver on an already-bound UDP socket, filling `buffer`
// (length entries, a power of two). Datagrams from other sources than rack_address_be are
// dropped (0 accepts any). The socket is owned from here on; stop_network() closes it.
int attach_receiver_for_test(platform::socket_t sock, std::uint32_t rack_address_be,
                             std::uint32_t *buffer, int length, bool version3);

}  // namespace kvda::net

#endif
