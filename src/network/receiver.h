// The receiver thread: the three receivers a rack connection can run, how one is started on a
// bound stream socket and how it is stopped. net_ctl_start and the tests use the same start path.
#ifndef KVDA_RECEIVER_H
#define KVDA_RECEIVER_H

#include <cstdint>

#include "platform/platform.h"

namespace kvda::net {

// The receivers: the version-3 packet stream, the version-2 word stream, and the raw capture of
// the word stream in service mode. A new stream format is one more kind here and in
// receiver_thread.cpp.
enum class ReceiverKind { version3, version2, service_capture };

// The thread entries, one per kind.
int udp_listener_v3();
int udp_listener_v2();
int udp_listener_service();

// Starts the receiver of `kind` as the thread udptid, with msock and the ring already set.
// Returns 0 or the thread-creation error number.
int start_receiver(ReceiverKind kind);

// The kind that the last start_receiver started (version2 before any).
ReceiverKind last_receiver();

// Ends the stream side of the rack connection: sets do_quit, joins the thread, then closes msock.
void stop_network();

// Internal entry for tests: runs a receiver on an already-bound UDP socket, filling `buffer`
// (length entries, a power of two). Datagrams from other sources than rack_address_be are
// dropped (0 accepts any). The socket is owned from here on; stop_network() closes it.
int attach_receiver_for_test(platform::socket_t sock, std::uint32_t rack_address_be,
                             std::uint32_t *buffer, int length, ReceiverKind kind);

}  // namespace kvda::net

#endif
