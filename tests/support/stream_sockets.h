// Loopback UDP for the tests that run a receiver thread on a real socket: a sender bound to the
// rack's address, one bound to a foreign address, and the receiver's own socket, handed to the
// library's receiver. Datagrams sent before the receiver starts wait in its socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "network/receiver.h"
#include "support/loopback_udp.h"

namespace kvda::test {

// The rack's and the foreign sender's addresses unless a test names others.
constexpr const char *kStreamRackIp = "127.0.0.4";
constexpr const char *kStreamForeignIp = "127.0.0.5";

class StreamSockets {
 public:
  explicit StreamSockets(const char *rack_ip = kStreamRackIp,
                         const char *foreign_ip = kStreamForeignIp)
      : rack_ip_(rack_ip),
        rack_(bound_udp(rack_ip, nullptr)),
        foreign_(bound_udp(foreign_ip, nullptr)),
        receiver_(bound_udp("127.0.0.1", &port_)) {}
  ~StreamSockets() {
    kvda::net::stop_network();  // closes the receiver's socket once it was handed over
    if (!attached_ && receiver_ >= 0) close(receiver_);
    if (rack_ >= 0) close(rack_);
    if (foreign_ >= 0) close(foreign_);
  }
  StreamSockets(const StreamSockets &) = delete;
  StreamSockets &operator=(const StreamSockets &) = delete;

  bool ok() const { return rack_ >= 0 && foreign_ >= 0 && receiver_ >= 0; }

  // Starts a receiver of `kind` on the receiver's socket, filling `ring` (length entries);
  // with `filter` only the rack's datagrams are taken. 0 on success.
  int attach(kvda::net::ReceiverKind kind, bool filter, std::uint32_t *ring, int length) {
    attached_ = true;
    return kvda::net::attach_receiver_for_test(receiver_, filter ? ipv4(rack_ip_) : 0, ring, length,
                                               kind);
  }

  // Sends one datagram from the rack's address (or the foreign one); true when all went out.
  bool send(const std::vector<std::uint8_t> &datagram, bool from_rack = true) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = ipv4("127.0.0.1");
    return sendto(from_rack ? rack_ : foreign_, datagram.data(), datagram.size(), 0,
                  reinterpret_cast<sockaddr *>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
  }

 private:
  const char *rack_ip_;
  std::uint16_t port_ = 0;
  int rack_;
  int foreign_;
  int receiver_;
  bool attached_ = false;
};

}  // namespace kvda::test
