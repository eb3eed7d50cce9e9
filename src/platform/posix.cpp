// Linux side of the platform layer: BSD sockets, POSIX threads, nanosleep and strerror.
// Every call reports failure as -1 and leaves the reason in errno for last_error().
#include "platform/platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace kvda::platform {

namespace {

sockaddr_in ipv4_address(std::uint32_t address_be, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = address_be;
  return sin;
}

int set_timeval_option(socket_t s, int option, int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return setsockopt(static_cast<int>(s), SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : -1;
}

// The thread entry is a plain function pointer; pthread wants void *(*)(void *).
void *thread_trampoline(void *entry) {
  auto fn = reinterpret_cast<int (*)()>(entry);
  fn();
  return nullptr;
}

}  // namespace

int net_startup() {
  return 0;
}

bool parse_ipv4(const char *text, std::uint32_t *address_be) {
  in_addr a{};
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  *address_be = a.s_addr;
  return true;
}

socket_t tcp_socket() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return s < 0 ? kNoSocket : s;
}

socket_t udp_socket() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return s < 0 ? kNoSocket : s;
}

void close_socket(socket_t s) {
  if (s != kNoSocket) close(static_cast<int>(s));
}

void shutdown_both(socket_t s) {
  if (s != kNoSocket) shutdown(static_cast<int>(s), SHUT_RDWR);
}

int connect_with_timeout(socket_t s, std::uint32_t address_be, std::uint16_t port) {
  // The send time-out also bounds a blocking connect() on Linux.
  if (set_timeval_option(s, SO_SNDTIMEO, 3000) != 0) return -1;
  sockaddr_in sin = ipv4_address(address_be, port);
  int rc = connect(static_cast<int>(s), reinterpret_cast<sockaddr *>(&sin), sizeof sin);
  int saved = errno;
  if (rc != 0) {
    errno = saved == EINPROGRESS ? ETIMEDOUT : saved;
    return -1;
  }
  return set_timeval_option(s, SO_SNDTIMEO, 0);
}

int set_no_delay(socket_t s) {
  int one = 1;
  return setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : -1;
}

int bind_any(socket_t s, std::uint16_t port) {
  sockaddr_in sin = ipv4_address(htonl(INADDR_ANY), port);
  return bind(static_cast<int>(s), reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 ? 0 : -1;
}

int set_recv_timeout(socket_t s, int milliseconds) {
  return set_timeval_option(s, SO_RCVTIMEO, milliseconds);
}

int set_recv_buffer(socket_t s, int bytes) {
  return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 ? 0 : -1;
}

int send_bytes(socket_t s, const void *data, int len) {
  ssize_t n;
  do {
    n = send(static_cast<int>(s), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int recv_bytes(socket_t s, void *buffer, int len) {
  ssize_t n;
  do {
    n = recv(static_cast<int>(s), buffer, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int wait_readable(socket_t s, int timeout_ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
}

int recv_datagram(socket_t s, void *buffer, int len, std::uint32_t *source_be) {
  sockaddr_in from{};
  socklen_t fromlen = sizeof from;
  ssize_t n = recvfrom(static_cast<int>(s), buffer, static_cast<size_t>(len), 0,
                       reinterpret_cast<sockaddr *>(&from), &fromlen);
  if (n < 0) return -1;
  *source_be = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
  return static_cast<int>(n);
}

int enable_arrival_times(socket_t s) {
  const int on = 1;
  return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0 ? 0 : -1;
}

namespace {

// Room for the one control message a datagram may carry: its arrival time.
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(timespec));

// What prepare_batch builds in a batch's `system` bytes: one header, one buffer reference, one
// sender address and one control buffer per datagram.
struct SystemHeaders {
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_in from[kMaxBatch];
  alignas(cmsghdr) unsigned char control[kMaxBatch][kControlBytes];
};
static_assert(sizeof(SystemHeaders) <= sizeof(DatagramBatch::system), "batch headers too large");
static_assert(alignof(SystemHeaders) <= 16, "batch headers misaligned");

SystemHeaders *headers_of(DatagramBatch *batch) {
  return std::launder(reinterpret_cast<SystemHeaders *>(batch->system));
}

// The arrival time the system attached to a received datagram, or 0 when it attached none.
std::int64_t arrival_of(msghdr &m) {
  for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts;
    memcpy(&ts, CMSG_DATA(c), sizeof ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  return 0;
}

}  // namespace

void prepare_batch(DatagramBatch *batch) {
  if (batch->count > kMaxBatch) batch->count = kMaxBatch;
  auto *h = new (batch->system) SystemHeaders{};
  for (int i = 0; i < batch->count; ++i) {
    h->iov[i].iov_base = batch->datagrams[i].buffer;
    h->iov[i].iov_len = static_cast<size_t>(batch->datagrams[i].capacity);
    h->msgs[i].msg_hdr.msg_name = &h->from[i];
    h->msgs[i].msg_hdr.msg_namelen = sizeof h->from[i];
    h->msgs[i].msg_hdr.msg_iov = &h->iov[i];
    h->msgs[i].msg_hdr.msg_iovlen = 1;
    h->msgs[i].msg_hdr.msg_control = h->control[i];
  }
}

int recv_batch(socket_t s, DatagramBatch *batch) {
  SystemHeaders *h = headers_of(batch);
  // The kernel writes into each header it fills the sender and control lengths it used: both
  // are given their room anew before every call.
  for (int i = 0; i < batch->count; ++i) {
    h->msgs[i].msg_hdr.msg_namelen = sizeof h->from[i];
    h->msgs[i].msg_hdr.msg_controllen = kControlBytes;
  }
  // MSG_WAITFORONE: only the first datagram is waited for (under SO_RCVTIMEO).
  const int n = recvmmsg(static_cast<int>(s), h->msgs, static_cast<unsigned>(batch->count),
                         MSG_WAITFORONE, nullptr);
  if (n <= 0) return -1;
  for (int i = 0; i < n; ++i) {
    Datagram &d = batch->datagrams[i];
    msghdr &m = h->msgs[i].msg_hdr;
    d.length = static_cast<int>(h->msgs[i].msg_len);
    d.source_be = m.msg_namelen >= sizeof h->from[i] && h->from[i].sin_family == AF_INET
                      ? h->from[i].sin_addr.s_addr
                      : 0;
    d.arrival_ns = arrival_of(m);
  }
  return n;
}

int recv_datagrams(socket_t s, Datagram *datagrams, int count) {
  if (count < 1) return -1;
  DatagramBatch batch;
  batch.count = count < kMaxBatch ? count : kMaxBatch;
  for (int i = 0; i < batch.count; ++i)
    batch.datagrams[i] = datagrams[i];
  prepare_batch(&batch);
  const int n = recv_batch(s, &batch);
  for (int i = 0; i < n; ++i)
    datagrams[i] = batch.datagrams[i];
  return n;
}

int last_error() {
  return errno;
}

void error_text(int error, char *text, std::size_t size) {
  if (size == 0) return;
  std::snprintf(text, size, "%s", strerror(error));
}

int thread_start(thread_t *thread, int (*entry)()) {
  pthread_t t;
  int rc = pthread_create(&t, nullptr, thread_trampoline, reinterpret_cast<void *>(entry));
  if (rc != 0) return rc;
  *thread = static_cast<thread_t>(t);
  return 0;
}

void thread_join(thread_t thread) {
  if (thread != kNoThread) pthread_join(static_cast<pthread_t>(thread), nullptr);
}

void sleep_ms(int milliseconds) {
  timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void pause_us(int microseconds) {
  timespec ts{microseconds / 1000000, (microseconds % 1000000) * 1000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void *allocate_ring_memory(std::size_t bytes) {
  // The huge-page size of x86-64 and of 4 KiB-page arm64.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes < kHugePage) return std::malloc(bytes);
  void *memory = nullptr;
  if (posix_memalign(&memory, kHugePage, bytes) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  // Only advice: where transparent huge pages are off the ring has small pages, as before.
  (void)madvise(memory, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return memory;
}

void free_ring_memory(void *memory) {
  std::free(memory);
}

void prefault(void *memory, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || memory == nullptr) return;
  // Whole pages inside the block; older kernels refuse the advice, and then the pages fault in
  // as they are first written.
  const auto p = static_cast<std::uintptr_t>(page);
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(memory) + p - 1) / p * p;
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(memory) + bytes) / p * p;
  if (to > from) (void)madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)memory;
  (void)bytes;
#endif
}

}  // namespace kvda::platform
