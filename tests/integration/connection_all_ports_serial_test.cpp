// No free stream port at all: every port of the range is taken for the moment of one start.
// Taking the whole range starves every other rack connection on the host, so this file runs
// on its own (the build marks *_serial_test cases RUN_SERIAL) and holds the ports briefly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvda.h"
#include "network/net_state.h"
#include "support/sim_fixture.h"

namespace {

namespace net = kvda::net;

class ConnectionAllPorts : public kvda::test::SimRackTest {
 protected:
  void TearDown() override {
    release();
    net_ctl_stop();
    SimRackTest::TearDown();
  }

  // Binds every port of the range that is free now; the others are taken already.
  void hold_all() {
    for (int p = 3666; p <= 3729; ++p) {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(static_cast<std::uint16_t>(p));
      sin.sin_addr.s_addr = htonl(INADDR_ANY);
      if (bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0) {
        held_.push_back(s);
      } else {
        close(s);
      }
    }
  }
  void release() {
    for (int s : held_)
      close(s);
    held_.clear();
  }

  int start() {
    return net_ctl_start(ring_.data(), static_cast<int>(ring_.size()), address().c_str(), &version_,
                         id_, static_cast<int>(sizeof id_));
  }

  std::vector<int> held_;
  std::vector<std::uint32_t> ring_ = std::vector<std::uint32_t>(1 << 16);
  int version_ = 0;
  char id_[64];
};

// A port that another process releases between the hold and the start lets the start succeed;
// that attempt is made again, a few times.
TEST_F(ConnectionAllPorts, NoFreePortGivesMinusThreeAndTheBindError) {
  int r = 0;
  for (int attempt = 0; attempt < 5 && r != -3; ++attempt) {
    net_ctl_stop();
    hold_all();
    kvda_message[0] = '\0';
    r = start();
    release();
  }
  ASSERT_EQ(r, -3);
  EXPECT_EQ(std::string(kvda_message), std::string("bind: ") + std::strerror(EADDRINUSE));
  EXPECT_EQ(net::msock, kvda::platform::kNoSocket);
  EXPECT_EQ(net::udptid, kvda::platform::kNoThread);
  // Once ports are free again the same process connects.
  EXPECT_EQ(start(), 0) << kvda_message;
}

}  // namespace
