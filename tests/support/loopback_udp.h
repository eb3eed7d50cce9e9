// UDP sockets on loopback addresses for the tests that play the rack or a foreign host towards
// a receiver: an address from its text, and a socket bound to it on an ephemeral port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kvda::test {

inline std::uint32_t ipv4(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// A UDP socket bound to ip with an ephemeral port; its port in *port. -1 on failure.
inline int bound_udp(const char *ip, std::uint16_t *port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = ipv4(ip);
  socklen_t len = sizeof sin;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
    close(fd);
    return -1;
  }
  if (port != nullptr) *port = ntohs(sin.sin_port);
  return fd;
}

}  // namespace kvda::test
