// The wrapped datagram receives of the version-3 target: the input's datagrams in place of the
// stream socket's.
#include "fuzz/socket_feed.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstring>

namespace kvda::fuzz {

namespace {

const std::vector<Datagram> *queue = nullptr;
std::size_t next_index = 0;
std::size_t window_first = 0;
std::size_t window_count = 0;
bool timed_out_before_next = false;
Check check_hook = nullptr;

std::size_t queued() {
  return queue != nullptr ? queue->size() : 0;
}

// What every receive does first: the check, the end of the input, a time-out the input asks
// for. False when nothing is handed out this time (errno is then set as the socket sets it).
bool begin_receive() {
  if (check_hook != nullptr) check_hook();
  window_first = next_index;
  window_count = 0;
  if (next_index >= queued()) {
    net::do_quit.store(1);
    errno = EAGAIN;
    return false;
  }
  if (((*queue)[next_index].control & kTimeOutFirst) != 0 && !timed_out_before_next) {
    timed_out_before_next = true;
    errno = EAGAIN;
    return false;
  }
  timed_out_before_next = false;
  return true;
}

// Hands out the next datagram into buffer (cut to capacity, as the socket cuts it), after the
// application-side calls its control byte asks for.
std::size_t deliver(void *buffer, std::size_t capacity, sockaddr *from, socklen_t *fromlen) {
  const Datagram &d = (*queue)[next_index++];
  ++window_count;
  before_datagram(d);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl((d.control & kForeign) != 0 ? kOtherHost : kRackHost);
  if (from != nullptr && fromlen != nullptr) {
    std::memcpy(from, &sin, std::min<std::size_t>(*fromlen, sizeof sin));
    *fromlen = sizeof sin;
  }
  const std::size_t n = std::min(capacity, d.bytes.size());
  if (n > 0) std::memcpy(buffer, d.bytes.data(), n);
  return n;
}

}  // namespace

void serve_datagrams(const std::vector<Datagram> *datagrams, Check check) {
  queue = datagrams;
  next_index = 0;
  window_first = 0;
  window_count = 0;
  timed_out_before_next = false;
  check_hook = check;
}

Window last_window() {
  return Window{queue != nullptr ? queue->data() + window_first : nullptr, window_count};
}

}  // namespace kvda::fuzz

using namespace kvda::fuzz;

// A time-out and the end of the input look as they do on the real socket: -1 with EAGAIN.
extern "C" ssize_t __wrap_recvfrom(int, void *buffer, size_t len, int, sockaddr *from,
                                   socklen_t *fromlen) {
  if (!begin_receive()) return -1;
  return static_cast<ssize_t>(deliver(buffer, len, from, fromlen));
}

// A batch: the next datagram and those after it that the input marks as arriving with it.
extern "C" int __wrap_recvmmsg(int, mmsghdr *msgs, unsigned int vlen, int, timespec *) {
  if (vlen == 0 || !begin_receive()) return -1;
  unsigned int n = 0;
  do {
    msghdr &h = msgs[n].msg_hdr;
    const std::size_t capacity = h.msg_iovlen > 0 ? h.msg_iov[0].iov_len : 0;
    void *buffer = h.msg_iovlen > 0 ? h.msg_iov[0].iov_base : nullptr;
    msgs[n].msg_len = static_cast<unsigned int>(
        deliver(buffer, capacity, static_cast<sockaddr *>(h.msg_name), &h.msg_namelen));
    ++n;
  } while (n < vlen && next_index < queued() && ((*queue)[next_index].control & kBatched) != 0);
  return static_cast<int>(n);
}
