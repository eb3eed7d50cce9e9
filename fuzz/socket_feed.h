// The version-3 target's stand-in for the stream socket. The target links with
// -Wl,--wrap=recvfrom,--wrap=recvmmsg, so the library's datagram receives land in
// __wrap_recvfrom and __wrap_recvmmsg (socket_feed.cpp), which hand out the input's datagrams
// (in batches where the input says so, with time-outs and foreign senders) and set do_quit once
// there are none left: the receive loop then ends on the fuzzing thread itself, after every
// datagram has been taken in, with no socket and no timing involved.
#ifndef KVDA_FUZZ_SOCKET_FEED_H
#define KVDA_FUZZ_SOCKET_FEED_H

#include <cstddef>
#include <vector>

#include "fuzz/datagram_feed.h"

namespace kvda::fuzz {

// Called by every receive before it hands anything out: the state the datagrams of the
// previous receive left is complete at that point.
using Check = void (*)();

// The datagrams the receives hand out from now on (null: none), and the check they call.
void serve_datagrams(const std::vector<Datagram> *datagrams, Check check);

// The datagrams the previous receive handed out (none before the first), for the checks.
struct Window {
  const Datagram *first;
  std::size_t count;
};
Window last_window();

}  // namespace kvda::fuzz

#endif
