// Windows side of the platform layer: Winsock 2.2 (started once per process, never cleaned up),
// Win32 threads with an 8192-byte initial stack, Sleep and the system's error descriptions.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // inet_pton
#endif
// winsock2.h must come before windows.h, hence two include blocks.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace kvda::platform {

namespace {

bool winsock_started = false;

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, which older mingw-w64 headers lack.
constexpr DWORD kHighResolutionTimer = 0x00000002;

SOCKET sock(socket_t s) {
  return static_cast<SOCKET>(s);
}

socket_t handle(SOCKET s) {
  return s == INVALID_SOCKET ? kNoSocket : static_cast<socket_t>(s);
}

sockaddr_in ipv4_address(std::uint32_t address_be, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = address_be;
  return sin;
}

DWORD WINAPI thread_trampoline(LPVOID entry) {
  auto fn = reinterpret_cast<int (*)()>(entry);
  return static_cast<DWORD>(fn());
}

}  // namespace

int net_startup() {
  if (winsock_started) return 0;
  WSADATA data;
  if (WSAStartup(0x0202, &data) != 0) return -1;
  winsock_started = true;
  return 0;
}

bool parse_ipv4(const char *text, std::uint32_t *address_be) {
  in_addr a{};
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  *address_be = a.s_addr;
  return true;
}

socket_t tcp_socket() {
  return handle(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

socket_t udp_socket() {
  return handle(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
}

void close_socket(socket_t s) {
  if (s != kNoSocket) closesocket(sock(s));
}

void shutdown_both(socket_t s) {
  if (s != kNoSocket) shutdown(sock(s), SD_BOTH);
}

int connect_with_timeout(socket_t s, std::uint32_t address_be, std::uint16_t port) {
  // Windows keeps the system's connection time-out.
  sockaddr_in sin = ipv4_address(address_be, port);
  return connect(sock(s), reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 ? 0 : -1;
}

int set_no_delay(socket_t s) {
  BOOL one = TRUE;
  return setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
                    sizeof one) == 0
             ? 0
             : -1;
}

int bind_any(socket_t s, std::uint16_t port) {
  sockaddr_in sin = ipv4_address(htonl(INADDR_ANY), port);
  return bind(sock(s), reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 ? 0 : -1;
}

int set_recv_timeout(socket_t s, int milliseconds) {
  DWORD ms = static_cast<DWORD>(milliseconds);
  return setsockopt(sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms),
                    sizeof ms) == 0
             ? 0
             : -1;
}

int set_recv_buffer(socket_t s, int bytes) {
  return setsockopt(sock(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes),
                    sizeof bytes) == 0
             ? 0
             : -1;
}

int send_bytes(socket_t s, const void *data, int len) {
  int n = send(sock(s), static_cast<const char *>(data), len, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int recv_bytes(socket_t s, void *buffer, int len) {
  int n = recv(sock(s), static_cast<char *>(buffer), len, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int wait_readable(socket_t s, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock(s), &set);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int rc = select(0, &set, nullptr, nullptr, &tv);
  return rc == SOCKET_ERROR ? -1 : (rc == 0 ? 0 : 1);
}

int recv_datagram(socket_t s, void *buffer, int len, std::uint32_t *source_be) {
  sockaddr_in from{};
  int fromlen = sizeof from;
  int n = recvfrom(sock(s), static_cast<char *>(buffer), len, 0,
                   reinterpret_cast<sockaddr *>(&from), &fromlen);
  if (n == SOCKET_ERROR) {
    // A datagram longer than the buffer is reported as an error, with the buffer filled: that
    // is the cut datagram the caller asked for.
    if (WSAGetLastError() != WSAEMSGSIZE) return -1;
    n = len;
  }
  *source_be = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
  return n;
}

// Winsock tells no arrival time of a datagram; the receivers then judge gaps without one.
int enable_arrival_times(socket_t) {
  return -1;
}

// Winsock has no batched datagram receive: the first datagram is waited for as recv_datagram
// waits, then those already queued (FIONREAD says one is) are taken one call each without
// waiting. Each is still a system call, but the thread wakes once for the batch.
int recv_datagrams(socket_t s, Datagram *datagrams, int count) {
  if (count < 1) return -1;
  int n = 0;
  while (n < count) {
    if (n > 0) {
      u_long queued = 0;
      if (ioctlsocket(sock(s), FIONREAD, &queued) != 0 || queued == 0) break;
    }
    Datagram &d = datagrams[n];
    const int len = recv_datagram(s, d.buffer, d.capacity, &d.source_be);
    if (len < 0) break;
    d.length = len;
    d.arrival_ns = 0;
    ++n;
  }
  return n > 0 ? n : -1;
}

void prepare_batch(DatagramBatch *batch) {
  if (batch->count > kMaxBatch) batch->count = kMaxBatch;
}

int recv_batch(socket_t s, DatagramBatch *batch) {
  return recv_datagrams(s, batch->datagrams, batch->count);
}

int last_error() {
  return WSAGetLastError();
}

void error_text(int error, char *text, std::size_t size) {
  if (size == 0) return;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(error), 0, text, static_cast<DWORD>(size), nullptr);
  if (n == 0) {
    std::snprintf(text, size, "error %d", error);
    return;
  }
  // The system's texts end with a line break.
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
    text[--n] = 0;
}

int thread_start(thread_t *thread, int (*entry)()) {
  HANDLE h =
      CreateThread(nullptr, 8192, thread_trampoline, reinterpret_cast<LPVOID>(entry), 0, nullptr);
  if (h == nullptr) return static_cast<int>(GetLastError());
  *thread = reinterpret_cast<thread_t>(h);
  return 0;
}

void thread_join(thread_t thread) {
  if (thread == kNoThread) return;
  HANDLE h = reinterpret_cast<HANDLE>(thread);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}

void sleep_ms(int milliseconds) {
  Sleep(static_cast<DWORD>(milliseconds));
}

// Sleep rounds to the system timer's period, 15.6 ms unless some application raised it: too
// coarse for the receivers' pause. A high-resolution waitable timer (Windows 10 1803 on) keeps to
// about the time asked; where the system has none, the receivers go without the pause.
void pause_us(int microseconds) {
  static const HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer,
                                                     TIMER_MODIFY_STATE | SYNCHRONIZE);
  if (timer == nullptr || microseconds <= 0) return;
  LARGE_INTEGER due;
  due.QuadPart = -10LL * microseconds;  // relative, in 100 ns units
  if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
    WaitForSingleObject(timer, INFINITE);
  }
}

// Large pages need a privilege that an application seldom holds: the ring has small pages.
void *allocate_ring_memory(std::size_t bytes) {
  return std::malloc(bytes);
}

void free_ring_memory(void *memory) {
  std::free(memory);
}

// Windows commits a fresh allocation's pages as they are first touched, and has no way to map
// them writable without touching them, which would change what they hold.
void prefault(void *, std::size_t) {}

}  // namespace kvda::platform
