// Opening and closing the rack connection against the simulated rack: the identification text
// and the receiver it selects, the failures of the set-up with their codes and texts, and
// net_ctl_stop.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvda.h"
#include "network/control.h"
#include "network/net_state.h"
#include "network/receiver.h"
#include "support/sim_fixture.h"

namespace {

namespace net = kvda::net;
namespace sim = kvda::sim;

// Runs net_ctl_start and net_ctl_stop against the simulated rack and checks their effects in three
// places: the return code, the text in kvda_message and the library's globals in net. The tests
// reach the library mostly through start(), which lends it the fixture's ring, version and
// identification buffer. These members have to outlive the connection, so TearDown stops it before
// the rack and the fixture go away. Connection state and service mode are process-wide, so each
// test has to leave them reset for the next.
class ConnectionStart : public kvda::test::SimRackTest {
 protected:
  void TearDown() override {
    net_ctl_stop();
    kvda_service_mode = 0;
    SimRackTest::TearDown();
  }

  int start(const std::string &address) {
    // Filled with a non-zero byte so that a missing terminator shows up in the string comparisons
    // instead of being hidden by leftover zeros.
    std::memset(id_, 0x7E, sizeof id_);
    return net_ctl_start(ring_.data(), static_cast<int>(ring_.size()), address.c_str(), &version_,
                         id_, static_cast<int>(sizeof id_));
  }
  int start() { return start(address()); }

  // The length is a power of two, so length - 1 (65535) can serve as the index mask that the reset
  // test checks.
  std::vector<std::uint32_t> ring_ = std::vector<std::uint32_t>(1 << 16);
  // No case expects -99, so a start that leaves the version unwritten is noticed.
  int version_ = -99;
  char id_[64];
};

TEST_F(ConnectionStart, IdentificationTextGivesTheVersionAndTheReceiver) {
  // 12 + 80 = 92 characters, more than the 64-byte buffer holds: 63 come back and the last byte is
  // the NUL.
  const std::string long_text = "RT_RACK_v3. " + std::string(80, 'y');
  struct Case {
    std::string id_text;
    bool no_nul;
    int service_mode;
    int version;
    net::ReceiverKind receiver;
    std::string id_back;
  };
  constexpr net::ReceiverKind kV3 = net::ReceiverKind::version3;
  constexpr net::ReceiverKind kV2 = net::ReceiverKind::version2;
  constexpr net::ReceiverKind kCapture = net::ReceiverKind::service_capture;
  // The digit after the RT_RACK_v prefix is the version, and a text without the prefix counts as
  // version 1. Versions 1 and 2 share a receiver, and 4 uses that of 3. Service mode replaces the
  // receiver but not the version. In the last row the simulator pads with 'x': 18 characters of
  // text and 45 of padding make 63, and the terminator takes the place of the 64th byte.
  const Case cases[] = {
      {"RT_RACK_v3. rack in the lab", false, 0, 3, kV3, "RT_RACK_v3. rack in the lab"},
      {"RT_RACK_v3. rack in the lab", false, 1, 3, kCapture, "RT_RACK_v3. rack in the lab"},
      {"RT_RACK_v2. older rack", false, 0, 2, kV2, "RT_RACK_v2. older rack"},
      {"RT_RACK_v4. newer rack", false, 0, 4, kV3, "RT_RACK_v4. newer rack"},
      {"RT_RACK_v3", false, 0, 3, kV3, "RT_RACK_v3"},
      {"RACK v3. no prefix", false, 0, 1, kV2, "RACK v3. no prefix"},
      {long_text, false, 0, 3, kV3, long_text.substr(0, 63)},
      {"RT_RACK_v3. no NUL", true, 0, 3, kV3, "RT_RACK_v3. no NUL" + std::string(45, 'x')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id_text + (c.service_mode ? " (service mode)" : ""));
    sim::RackConfig cfg = sim::RackConfig::default_rack();
    cfg.id_text = c.id_text;
    cfg.faults.id_no_nul = c.no_nul;
    restart_rack(cfg);
    // Has to be set before start(), which chooses the receiver.
    kvda_service_mode = c.service_mode;
    ASSERT_EQ(start(), 0) << kvda_message;
    EXPECT_EQ(version_, c.version);
    EXPECT_EQ(net::last_receiver(), c.receiver);
    EXPECT_EQ(std::string(id_), c.id_back);
    EXPECT_NE(net::udptid, kvda::platform::kNoThread);
    net_ctl_stop();
  }
}

TEST_F(ConnectionStart, IdentificationIsAReadOfTheControllerForTheWholeBuffer) {
  ASSERT_EQ(start(), 0) << kvda_message;
  const std::vector<sim::Request> log = rack().requests();
  ASSERT_FALSE(log.empty());
  // Only the last request is checked, so others may precede the identification. A write of the
  // same command would be logged as 0x10042; the plain 66 shows a read.
  EXPECT_EQ(log.back().command, 66u);
  EXPECT_EQ(log.back().length, 64);
}

TEST_F(ConnectionStart, AddressThatIsNotDottedDecimalIsRefusedWithTheMessageUnchanged) {
  // Covers host names, numbers above 255, too few parts, an empty text, a trailing space and null.
  // "1.2.3" matters because inet_aton would accept it as a short form.
  const char *texts[] = {"localhost", "rack.example", "127.0.0.256", "300.1.2.3", "1.2.3",
                         "",          "127.0.0.1 ",   nullptr};
  for (const char *text : texts) {
    SCOPED_TRACE(text ? text : "(null)");
    std::snprintf(kvda_message, sizeof kvda_message, "%s", "before");
    EXPECT_EQ(net_ctl_start(ring_.data(), static_cast<int>(ring_.size()), text, &version_, id_,
                            static_cast<int>(sizeof id_)),
              -2);
    EXPECT_STREQ(kvda_message, "before");
    EXPECT_EQ(net::tsock, kvda::platform::kNoSocket);
  }
}

// Out of descriptors: the control socket cannot be created, nothing is reported in the text.
TEST_F(ConnectionStart, ControlSocketThatCannotBeCreatedGivesMinusThree) {
  const std::string rack_ip = address();
  std::uint32_t *ring = ring_.data();
  const int length = static_cast<int>(ring_.size());
  // dup returns the lowest free descriptor number. With 0 to 6 open it gives 7, and a limit of 7
  // then leaves no number for a new socket.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // Only the soft limit is lowered, so the process may raise it again without privileges.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::snprintf(kvda_message, sizeof kvda_message, "%s", "before");
  // Only plain calls while the limit holds: sanitizer checks of member calls may need a file.
  const int r =
      net_ctl_start(ring, length, rack_ip.c_str(), &version_, id_, static_cast<int>(sizeof id_));
  // Restored before the checks, because reporting a failure may itself need a descriptor.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(r, -3);
  EXPECT_STREQ(kvda_message, "before");
  EXPECT_EQ(net::tsock, kvda::platform::kNoSocket);
}

TEST_F(ConnectionStart, RefusedConnectionReportsConnectToServer) {
  // Nothing listens on this address, so the connect is refused at once rather than timing out.
  const std::string nobody = sim::free_loopback_address();
  EXPECT_EQ(start(nobody), -1);
  EXPECT_STREQ(kvda_message, "Connect to server: Connection refused");
}

TEST_F(ConnectionStart, IdentificationFailureReportsRackNotFound) {
  struct Case {
    bool no_reply;
    std::int16_t code;
    int result;
  };
  // A status code from the rack is returned as it is, while a missing reply gives -2. The code -1
  // equals the result of a refused connection, so only the message tells the two apart.
  const Case cases[] = {{false, -6, -6}, {false, -1, -1}, {true, 0, -2}};
  // Keeps the case without a reply short, since it has to wait out the whole bound.
  net::set_request_timeout_ms(300);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.result);
    rack().faults([&](sim::Faults &f) {
      // Faults persist between passes, so those of the previous case are removed first.
      f.no_reply.clear();
      f.status_code.clear();
      if (c.no_reply) f.no_reply.insert(66);
      if (!c.no_reply) f.status_code[66] = c.code;
    });
    // Emptied so that the text left by the previous case cannot satisfy the check.
    kvda_message[0] = '\0';
    EXPECT_EQ(start(), c.result);
    EXPECT_STREQ(kvda_message, "Rack not found");
    EXPECT_EQ(net::udptid, kvda::platform::kNoThread);
  }
}

TEST_F(ConnectionStart, StopEndsEverythingAndIsHarmlessTwiceOrWithoutAConnection) {
  net_ctl_stop();
  ASSERT_EQ(start(), 0) << kvda_message;
  ASSERT_TRUE(rack().wait_for([&] { return rack().connections() == 1; }, 2000));
  net_ctl_stop();
  EXPECT_EQ(net::tsock, kvda::platform::kNoSocket);
  EXPECT_EQ(net::msock, kvda::platform::kNoSocket);
  EXPECT_EQ(net::udptid, kvda::platform::kNoThread);
  // The quit flag stays set after a stop; the next start clears it.
  EXPECT_EQ(net::do_quit.load(), 1);
  net_ctl_stop();
  EXPECT_EQ(net::tsock, kvda::platform::kNoSocket);
  std::uint8_t buf[4];
  // With the socket gone the request fails at the send, so this returns -1 without waiting for a
  // time-out.
  EXPECT_EQ(net_ctl_read(66, buf, 4), -1);
}

TEST_F(ConnectionStart, StartResetsTheFrameCountAndTheQuitFlag) {
  {
    std::lock_guard<std::mutex> lock(net::ptr_lock);
    net::frame_cnt = 12345;
  }
  // The value an earlier net_ctl_stop leaves behind.
  net::do_quit.store(1);
  ASSERT_EQ(start(), 0) << kvda_message;
  EXPECT_EQ(kvda_get_frame_count(), 0);
  EXPECT_EQ(net::do_quit.load(), 0);
  std::uint32_t expected = 0;
  // Yields the address in the same binary form that the start stores, so the two compare directly.
  ASSERT_EQ(net_ctl_validate_ip(address().c_str(), &expected), 1);
  EXPECT_EQ(net::rack_address, expected);
  EXPECT_EQ(net::ring_base(), ring_.data());
  EXPECT_EQ(net::ring_mask(), static_cast<int>(ring_.size()) - 1);
}

// Requests are a header and a payload sent separately; neither may wait for the ACK of the
// other, so the control connection sends without coalescing delay.
TEST_F(ConnectionStart, ControlConnectionSendsWithoutDelay) {
  ASSERT_EQ(start(), 0) << kvda_message;
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(static_cast<int>(net::tsock), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
}

}  // namespace
