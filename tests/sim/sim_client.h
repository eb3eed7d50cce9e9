// Plain-socket peers of the simulated rack, written in the tests themselves (not the library):
// a control client speaking the request/reply protocol and a UDP receiver for the stream.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kvda::simtest {

// Lets the tests talk to the rack over plain sockets: the byte helpers convert between integers
// and wire order, ControlClient holds one TCP connection and UdpReceiver one bound datagram
// socket. Request and reply headers are little-endian, while register words inside a payload are
// big-endian. A read or write sends its request and then takes the next 8 bytes as the reply
// header, so bytes left unread from an earlier reply would be mistaken for it. Both classes own
// their descriptor and close it in the destructor.
inline void le32(std::vector<uint8_t> *v, uint32_t x) {
  for (int i = 0; i < 4; ++i)
    v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

inline uint32_t rd_le32(const uint8_t *p) {
  // The top byte is widened to unsigned before the shift; as a promoted int, a byte of 0x80 or
  // more would not fit after shifting by 24.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint16_t rd_be16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint16_t rd_le16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint64_t rd_be64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = v << 8 | p[i];
  return v;
}

inline float rd_le_float(const uint8_t *p) {
  const uint32_t bits = rd_le32(p);
  float f;
  // Copies the bit pattern instead of casting the pointer, which would break the aliasing rules.
  // 0x3F800000 becomes 1.0.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Register write frame: block number, then big-endian words.
inline std::vector<uint8_t> regs(uint8_t block, const std::vector<uint16_t> &words) {
  // The braces make a one-element vector holding the block number. regs(8, {0x8030}) yields the
  // bytes 08 80 30.
  std::vector<uint8_t> v{block};
  for (uint16_t w : words) {
    v.push_back(static_cast<uint8_t>(w >> 8));
    v.push_back(static_cast<uint8_t>(w));
  }
  return v;
}

// status is 0 by default, so a missing reply looks like success unless received is checked as
// well.
struct Reply {
  bool received = false;  // a complete header arrived
  int32_t status = 0;
  uint32_t length = 0;
  std::vector<uint8_t> payload;  // as many of the announced bytes as arrived
};

class ControlClient {
 public:
  ~ControlClient() { close(); }

  // Connects from 127.0.0.1, so that the rack streams to 127.0.0.1.
  bool connect(const std::string &ip) {
    // Drops an earlier connection first, so the same client can be connected again after a rack
    // restart.
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The local port was left 0, so the kernel picks one. After a failure from here on, the
    // descriptor stays held until the next close, connect or the destructor.
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(3666);
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return false;
    return ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so closing again, as the destructor does, has no effect on a
    // number that may since have been reused.
    fd_ = -1;
  }

  bool send_raw(const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the rack into an error return instead of a SIGPIPE that would end the test
      // process.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // length goes out exactly as given and is not compared with the payload, so a test can announce
  // a negative or mismatched length on purpose.
  bool send_request(uint32_t command, int32_t length, const std::vector<uint8_t> &payload = {}) {
    std::vector<uint8_t> v;
    le32(&v, command);
    le32(&v, static_cast<uint32_t>(length));
    v.insert(v.end(), payload.begin(), payload.end());
    return send_raw(v);
  }

  // Receives up to n bytes within timeout_ms; returns how many arrived (fewer on EOF/time-out).
  size_t recv_exact(uint8_t *buf, size_t n, int timeout_ms) {
    // One deadline covers the whole transfer; a peer that sends single bytes can't stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      // The cast cuts to whole milliseconds, so less than one millisecond left already counts as
      // expired.
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t r = ::recv(fd_, buf + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

  Reply receive_reply(bool with_payload, int timeout_ms = 2000) {
    Reply r;
    uint8_t h[8];
    // The header and the payload each get the full timeout_ms, so a call may take up to twice that
    // long.
    if (recv_exact(h, 8, timeout_ms) != 8) return r;
    r.received = true;
    r.status = static_cast<int32_t>(rd_le32(h));
    r.length = rd_le32(h + 4);
    // A payload is read only after a non-negative status and below 1 MiB, so a wild length can't
    // cause a huge allocation. When it is skipped, any bytes that follow stay in the socket.
    if (with_payload && r.status >= 0 && r.length > 0 && r.length < (1u << 20)) {
      r.payload.resize(r.length);
      // recv_exact fills the full-size buffer before the outer resize runs, which then trims it to
      // what arrived.
      r.payload.resize(recv_exact(r.payload.data(), r.length, timeout_ms));
    }
    return r;
  }

  Reply read(uint32_t command, int32_t length, int timeout_ms = 2000) {
    if (!send_request(command, length)) return {};
    return receive_reply(true, timeout_ms);
  }

  Reply write(uint32_t command, const std::vector<uint8_t> &payload, int timeout_ms = 2000) {
    // Bit 16 turns a command into its write form: 66 (0x42) is sent as 0x10042. The command itself
    // must leave that bit clear; 0x20000 plus a port does.
    if (!send_request(command | 0x10000, static_cast<int32_t>(payload.size()), payload)) return {};
    return receive_reply(false, timeout_ms);
  }

  // True when the rack closes the connection within timeout_ms (no data expected before).
  bool peer_closed(int timeout_ms) {
    uint8_t b[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits in slices of 20 ms and then looks at the deadline again.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t r = ::recv(fd_, b, sizeof b, 0);
      // End of stream and a receive error, such as a reset, both count as closed. Data that
      // arrives before is thrown away.
      if (r <= 0) return true;
    }
    return false;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // Asks for 8 MiB so that a fast stream can queue while the test is busy elsewhere; the kernel
    // may grant less.
    const int buf = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    // The socket was bound to port 0, so the port the kernel chose has to be read back before the
    // rack can be told.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpReceiver() { ::close(fd_); }

  uint16_t port() const { return port_; }

  // One datagram within timeout_ms; false on time-out. from receives the sender.
  bool receive(std::vector<uint8_t> *d, int timeout_ms, sockaddr_in *from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    // A datagram longer than 4096 bytes would be cut without an error. An empty one is still a
    // success and leaves d empty.
    d->resize(4096);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    const ssize_t n =
        ::recvfrom(fd_, d->data(), d->size(), 0, reinterpret_cast<sockaddr *>(&src), &len);
    if (n < 0) return false;
    d->resize(static_cast<size_t>(n));
    if (from) *from = src;
    return true;
  }

  // Datagrams until count arrived or timeout_ms passed.
  std::vector<std::vector<uint8_t>> collect(size_t count, int timeout_ms) {
    std::vector<std::vector<uint8_t>> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // A time-out returns what has arrived so far, so callers check the size before they index.
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      std::vector<uint8_t> d;
      if (receive(&d, static_cast<int>(left))) out.push_back(std::move(d));
    }
    return out;
  }

  // Discards whatever is queued now.
  void drain() {
    std::vector<uint8_t> d;
    while (receive(&d, 0)) {
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kvda::simtest
