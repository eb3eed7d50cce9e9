// The only part of the library that knows the operating system: sockets, the receiver thread,
// sleeping and error texts. posix.cpp implements it for Linux, win32.cpp for Windows; everything
// else in the library calls these functions and never a system header of its own.
#ifndef KVDA_PLATFORM_H
#define KVDA_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace kvda::platform {

// A socket handle wide enough for both platforms; kNoSocket is "none" (-1 on both).
using socket_t = std::intptr_t;
constexpr socket_t kNoSocket = -1;

// Starts the socket library once per process (Winsock); always 0 on Linux. Nonzero on failure.
int net_startup();

// Converts dotted-decimal IPv4 text to an address in network byte order. No name resolution.
bool parse_ipv4(const char *text, std::uint32_t *address_be);

socket_t tcp_socket();
socket_t udp_socket();
void close_socket(socket_t s);
void shutdown_both(socket_t s);

// Connects a TCP socket to address:port (address in network byte order). On Linux a 3-second
// send time-out is set around the attempt, which bounds it; Windows keeps the system's time-out.
// Returns 0, or -1 with the error available through last_error().
int connect_with_timeout(socket_t s, std::uint32_t address_be, std::uint16_t port);

// Turns off Nagle's algorithm so small request/reply exchanges never wait on delayed ACKs.
int set_no_delay(socket_t s);

// Binds to INADDR_ANY:port. 0 or -1.
int bind_any(socket_t s, std::uint16_t port);

// Receive time-out in milliseconds (SO_RCVTIMEO) and receive buffer size (SO_RCVBUF). 0 or -1.
int set_recv_timeout(socket_t s, int milliseconds);
int set_recv_buffer(socket_t s, int bytes);

// Sends len bytes in one call; never raises SIGPIPE. Returns bytes sent or -1.
int send_bytes(socket_t s, const void *data, int len);

// One receive of up to len bytes on a stream socket. Returns bytes (0 = closed) or -1.
int recv_bytes(socket_t s, void *buffer, int len);

// Waits up to timeout_ms for the socket to become readable: 1 readable, 0 timed out, -1 error.
int wait_readable(socket_t s, int timeout_ms);

// One datagram of up to len bytes; the sender's IPv4 address (network order) goes to *source_be.
// Returns the datagram's length (cut to len), or -1 on time-out or error.
int recv_datagram(socket_t s, void *buffer, int len, std::uint32_t *source_be);

// Asks the system to note when each datagram reaches the socket, for the arrival times of
// received batches. 0, or -1 where it cannot.
int enable_arrival_times(socket_t s);

// One datagram of a batch: the caller sets buffer and capacity, recv_datagrams sets length
// (cut to capacity), the sender's IPv4 address (network order) and when the datagram reached
// the socket, in nanoseconds of a clock that only datagrams of the same socket are compared by
// (0 when the system told no time: arrival times not enabled, or not to be had on this system).
struct Datagram {
  void *buffer;
  int capacity;
  int length;
  std::uint32_t source_be;
  std::int64_t arrival_ns;
};

// Up to count datagrams in one call, in arrival order: waits for the first as recv_datagram
// does (up to the receive time-out), then takes only those already queued, without waiting.
// Returns how many arrived (at least 1), or -1 on time-out or error. Where the system has no
// batched receive, each queued datagram takes a call of its own.
int recv_datagrams(socket_t s, Datagram *datagrams, int count);

// A receiver's datagram buffers for batched receives, with the system's per-datagram headers
// built once by prepare_batch instead of on every receive. The caller sets count (1 to
// kMaxBatch) and each datagram's buffer and capacity, then calls prepare_batch; it calls it
// again whenever it changes them.
constexpr int kMaxBatch = 32;
struct DatagramBatch {
  Datagram datagrams[kMaxBatch];
  int count;
  alignas(16) unsigned char system[kMaxBatch * 128];  // the platform's own headers
};

void prepare_batch(DatagramBatch *batch);

// recv_datagrams on a prepared batch: up to batch->count datagrams, only the first waited for.
// Returns how many arrived (at least 1), or -1 on time-out or error.
int recv_batch(socket_t s, DatagramBatch *batch);

// The last socket error of this thread, and its description written into text (NUL-terminated).
int last_error();
void error_text(int error, char *text, std::size_t size);

// The receiver thread: a plain function without argument. thread_start returns 0, or the
// system's error number (for error_text) when the thread could not be created.
using thread_t = std::uintptr_t;
constexpr thread_t kNoThread = 0;
int thread_start(thread_t *thread, int (*entry)());
void thread_join(thread_t thread);

void sleep_ms(int milliseconds);

// Sleeps about `microseconds` (at least that long, a little more as the system's timers round
// it); the receivers' pause between receives that lets datagrams gather into one batch.
void pause_us(int microseconds);

// Storage for a ring buffer of `bytes`, not cleared; null when it cannot be had. The receiver
// writes a fresh 4 KiB page every other datagram, and on a host whose TLB is cold after every
// pause that costs a page walk each time; on Linux a ring of at least one huge page is therefore
// aligned to huge pages and advised to be backed by them. Freed with free_ring_memory.
void *allocate_ring_memory(std::size_t bytes);
void free_ring_memory(void *memory);

// Has the system map the pages of [memory, memory + bytes) for writing now, leaving their
// contents as they are, so that the first writes into a fresh allocation do not fault page by
// page later (in the receiver). Where the system cannot, it does nothing.
void prefault(void *memory, std::size_t bytes);

}  // namespace kvda::platform

#endif
