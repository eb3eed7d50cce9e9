// The stream socket's local port: with the lowest ports of the range taken, the rack connection
// binds the first free one and tells the rack to stream there. Other test processes hold ports
// of the same range at the same time, so the tests reason about what is free right now.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kvda.h"
#include "network/net_state.h"
#include "support/sim_fixture.h"

namespace {

namespace net = kvda::net;
namespace sim = kvda::sim;

constexpr int kFirst = 3666;
constexpr int kLast = 3729;

// A UDP socket bound to any local address and this port, or -1 when the port is taken.
int hold(int port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int bound_port(kvda::platform::socket_t s) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr *>(&sin), &len) != 0) return -1;
  return ntohs(sin.sin_port);
}

class ConnectionPort : public kvda::test::SimRackTest {
 protected:
  void TearDown() override {
    net_ctl_stop();
    release();
    SimRackTest::TearDown();
  }

  void release() {
    for (int s : held_)
      close(s);
    held_.clear();
    held_ports_.clear();
  }

  // Holds every port of [kFirst, last] that is free now; the others are taken already.
  void hold_up_to(int last) {
    for (int p = kFirst; p <= last; ++p) {
      int s = hold(p);
      if (s >= 0) {
        held_.push_back(s);
        held_ports_.push_back(p);
      }
    }
  }
  bool ours(int port) const {
    return std::find(held_ports_.begin(), held_ports_.end(), port) != held_ports_.end();
  }

  int start() {
    return net_ctl_start(ring_.data(), static_cast<int>(ring_.size()), address().c_str(), &version_,
                         id_, static_cast<int>(sizeof id_));
  }

  std::vector<int> held_;
  std::vector<int> held_ports_;
  std::vector<std::uint32_t> ring_ = std::vector<std::uint32_t>(1 << 16);
  int version_ = 0;
  char id_[64];
};

// Another process may release a port of the range at any moment, which makes a free port
// appear below the bound one after the fact; such an attempt is made again, a few times.
TEST_F(ConnectionPort, TakenPortsAreSkippedAndTheRackIsToldTheOneBound) {
  bool first_free = false;
  for (int attempt = 0; attempt < 5 && !first_free; ++attempt) {
    SCOPED_TRACE(attempt);
    net_ctl_stop();
    release();
    rack().clear_requests();
    hold_up_to(kFirst + 3);
    ASSERT_EQ(start(), 0) << kvda_message;
    const int p = bound_port(net::msock);
    ASSERT_GE(p, kFirst);
    ASSERT_LE(p, kLast);
    EXPECT_FALSE(ours(p));
    EXPECT_EQ(rack().stream_port(), p);

    std::vector<sim::Request> changes;
    std::size_t change_at = 0, id_at = 0;
    const std::vector<sim::Request> log = rack().requests();
    for (std::size_t i = 0; i < log.size(); ++i) {
      if ((log[i].command & 0x30000) == 0x30000) {
        changes.push_back(log[i]);
        change_at = i;
      }
      if (log[i].command == 66) id_at = i;
    }
    if (p == kFirst) {
      EXPECT_TRUE(changes.empty());
    } else {
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(changes[0].command, static_cast<std::uint32_t>(0x30000 + p));
      EXPECT_EQ(changes[0].length, 0);
      EXPECT_TRUE(changes[0].payload.empty());
      EXPECT_LT(change_at, id_at);
    }

    // Everything below the bound port is taken: by this test or by another process.
    first_free = true;
    for (int q = kFirst; q < p; ++q) {
      if (ours(q)) continue;
      int s = hold(q);
      if (s >= 0) {
        first_free = false;
        close(s);
      }
    }
  }
  EXPECT_TRUE(first_free) << "every attempt left a free port below the one bound";
}

// Only a start that binds a port other than 3666 sends the change; should another process free
// 3666 in between, the start simply succeeds there and is made again.
TEST_F(ConnectionPort, RefusedPortChangeReportsItsCodeAndClosesTheStreamSocket) {
  rack().faults([](sim::Faults &f) {
    for (int p = kFirst + 1; p <= kLast; ++p)
      f.status_code[0x30000 + p] = -22;
  });
  int r = 0;
  for (int attempt = 0; attempt < 5 && r == 0; ++attempt) {
    net_ctl_stop();
    release();
    hold_up_to(kFirst);
    r = start();
  }
  EXPECT_EQ(r, -22);
  EXPECT_STREQ(kvda_message, "Failed to change UDP port: -22");
  EXPECT_EQ(net::msock, kvda::platform::kNoSocket);
  EXPECT_EQ(net::udptid, kvda::platform::kNoThread);
}

}  // namespace
