// Requests over an open rack connection against the simulated rack and its fault switches:
// payloads, the rack server's failure codes, replies cut short, too long, late or missing, and
// repeated starts that must not leak descriptors or threads.
#include <dirent.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvda.h"
#include "network/control.h"
#include "network/net_state.h"
#include "support/sim_fixture.h"

namespace {

namespace net = kvda::net;
namespace sim = kvda::sim;
using Clock = std::chrono::steady_clock;

constexpr int kEeprom0 = 96;  // slot 0 of the default rack holds a module
constexpr int kBoundMs = 300;

int entries(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr)
    ++n;
  closedir(d);
  return n;
}
int open_descriptors() {
  return entries("/proc/self/fd");
}
int threads() {
  return entries("/proc/self/task");
}

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

class ControlFaults : public kvda::test::SimRackTest {
 protected:
  void SetUp() override {
    SimRackTest::SetUp();
    net::set_request_timeout_ms(kBoundMs);
    ASSERT_EQ(start(), 0) << kvda_message;
  }
  void TearDown() override {
    net_ctl_stop();
    SimRackTest::TearDown();
  }

  int start() {
    return net_ctl_start(ring_.data(), static_cast<int>(ring_.size()), address().c_str(), &version_,
                         id_, static_cast<int>(sizeof id_));
  }

  std::vector<std::uint8_t> eeprom_head(std::size_t n) {
    std::vector<std::uint8_t> e = rack().eeprom(0);
    e.resize(n);
    return e;
  }

  std::vector<std::uint32_t> ring_ = std::vector<std::uint32_t>(1 << 16);
  int version_ = 0;
  char id_[64];
};

TEST_F(ControlFaults, ReadReturnsThePayloadAndZeroForAZeroLengthReply) {
  std::uint8_t buf[16];
  EXPECT_EQ(net_ctl_read(kEeprom0, buf, 0), 0);
  EXPECT_EQ(net_ctl_read(kEeprom0, buf, 16), 16);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 16), eeprom_head(16));
}

TEST_F(ControlFaults, WriteOfAFullRegisterFrameReturnsItsLength) {
  std::uint8_t frame[65];
  frame[0] = 5;  // register block 5, then 32 big-endian words
  for (int i = 0; i < 32; ++i) {
    frame[1 + 2 * i] = static_cast<std::uint8_t>(0x10 + i);
    frame[2 + 2 * i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(net_ctl_write(66, frame, 65), 65);
  const std::vector<sim::Request> log = rack().requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().command, 0x10042u);
  EXPECT_EQ(log.back().length, 65);
  EXPECT_EQ(log.back().payload, std::vector<std::uint8_t>(frame, frame + 65));
  const std::array<std::uint16_t, 32> block = rack().register_block(5);
  EXPECT_EQ(block[0], 0x1000);
  EXPECT_EQ(block[31], 0x2F1F);
}

TEST_F(ControlFaults, NegativeStatusWordGivesItsUpperHalfAsTheCode) {
  struct Case {
    std::uint32_t status;
    int code;  // 0: success
  };
  const Case cases[] = {{0xFFFB0000u, -5},     {0xFFFBABCDu, -5}, {0x80000000u, -32768},
                        {0x8000FFFFu, -32768}, {0xFFFF1234u, -1}, {0x00001234u, 0}};
  const std::uint8_t frame[3] = {8, 0x03, 0xC0};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    rack().faults([&](sim::Faults &f) {
      f.status_word[kEeprom0] = c.status;
      f.status_word[0x10042] = c.status;
    });
    std::uint8_t buf[16];
    EXPECT_EQ(net_ctl_read(kEeprom0, buf, 16), c.code ? c.code : 0);
    EXPECT_EQ(net_ctl_write(66, frame, 3), c.code ? c.code : 3);
  }
  // A failure code is an answer, not a broken connection.
  rack().faults([](sim::Faults &f) { f.status_word.clear(); });
  std::uint8_t buf[16];
  EXPECT_EQ(net_ctl_read(kEeprom0, buf, 16), 16);
}

TEST_F(ControlFaults, ConnectionClosedMidPayloadGivesTheShortCount) {
  rack().faults([](sim::Faults &f) { f.cut_reply_after[kEeprom0] = 5; });
  std::uint8_t buf[16];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(net_ctl_read(kEeprom0, buf, 16), 5);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 5), eeprom_head(5));
  EXPECT_EQ(buf[5], 0xEE);
  EXPECT_EQ(net_ctl_read(kEeprom0, buf, 16), -1);
}

// A reply that announces more than was asked for never writes past the caller's buffer. A
// moderate excess is dropped and the connection stays in step; a huge one is not waited for.
TEST_F(ControlFaults, OversizeReplyNeverWritesPastTheBuffer) {
  struct Case {
    std::size_t extra;
    bool stays_open;
  };
  const Case cases[] = {{1, true}, {3000, true}, {200000, false}};  // the one giving up last
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extra);
    rack().faults([&](sim::Faults &f) { f.oversize_reply[kEeprom0] = c.extra; });
    std::uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(net_ctl_read(kEeprom0, buf, 16), 16);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 16), eeprom_head(16));
    EXPECT_EQ(std::vector<std::uint8_t>(buf + 16, buf + 64), std::vector<std::uint8_t>(48, 0xEE));
    rack().faults([](sim::Faults &f) { f.oversize_reply.clear(); });
    EXPECT_EQ(net::tsock != kvda::platform::kNoSocket, c.stays_open);
    // The next request gets its own answer, or fails at once on the given-up connection.
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(net_ctl_read(kEeprom0, buf, 8), c.stays_open ? 8 : -1);
    if (c.stays_open) {
      EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 8), eeprom_head(8));
    }
  }
}

TEST_F(ControlFaults, UnansweredRequestReturnsWithinTheBound) {
  rack().faults([](sim::Faults &f) {
    f.no_reply.insert(kEeprom0);
    f.no_reply.insert(0x10042);
  });
  const std::uint8_t frame[3] = {8, 0x03, 0xC0};
  std::uint8_t buf[16];
  auto t0 = Clock::now();
  EXPECT_EQ(net_ctl_read(kEeprom0, buf, 16), -2);
  EXPECT_LT(elapsed_ms(t0), 10 * kBoundMs);
  EXPECT_EQ(net::tsock, kvda::platform::kNoSocket);

  ASSERT_EQ(start(), 0) << kvda_message;
  t0 = Clock::now();
  EXPECT_EQ(net_ctl_write(66, frame, 3), -2);
  EXPECT_LT(elapsed_ms(t0), 10 * kBoundMs);
}

// After a time-out the reply may still come; it must not be taken for the next request's.
TEST_F(ControlFaults, LateReplyIsNeverTakenForTheNextAnswer) {
  rack().faults([](sim::Faults &f) { f.delay_reply_ms[kEeprom0] = 3 * kBoundMs; });
  std::uint8_t buf[16];
  EXPECT_EQ(net_ctl_read(kEeprom0, buf, 16), -2);
  rack().faults([](sim::Faults &f) { f.delay_reply_ms.clear(); });
  const std::uint8_t frame[3] = {8, 0x03, 0xC0};
  auto t0 = Clock::now();
  EXPECT_EQ(net_ctl_write(66, frame, 3), -1);
  EXPECT_EQ(net_ctl_read(kEeprom0 + 1, buf, 16), -1);
  EXPECT_LT(elapsed_ms(t0), kBoundMs);
  // A fresh connection is in step again. The simulator keeps its replies in order even across
  // connections, so the held-back one has to be due before the new connection is answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kBoundMs));
  ASSERT_EQ(start(), 0) << kvda_message;
  EXPECT_EQ(net_ctl_read(kEeprom0, buf, 16), 16);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 16), eeprom_head(16));
}

// An application retrying until the rack is up: each failed start leaves what the next start
// (or net_ctl_stop) releases, so the process never accumulates sockets or threads. The rack
// closes a replaced control connection before it answers the new one, so once a start has had
// its reply the count of open descriptors is exact.
TEST_F(ControlFaults, RetriedStartsLeakNoDescriptorAndNoThread) {
  // A joined thread may stay listed for a moment after the join returns (longer on a loaded
  // machine under a sanitizer); the wait ends as soon as the count is reached.
  auto threads_settle_at = [&](int n) {
    return rack().wait_for([&] { return threads() == n; }, 10000);
  };
  const int threads0 = threads() - 1;  // without the receiver of the connection made in SetUp
  net_ctl_stop();
  ASSERT_TRUE(threads_settle_at(threads0)) << threads();
  rack().faults([](sim::Faults &f) { f.status_code[66] = -6; });
  ASSERT_EQ(start(), -6);
  const int fds = open_descriptors();  // the rack's end, tsock and msock included
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(start(), -6);
    EXPECT_EQ(open_descriptors(), fds) << "retry " << i;
    EXPECT_EQ(threads(), threads0) << "retry " << i;
  }
  // Successful starts in a row replace the connection and its receiver thread.
  rack().faults([](sim::Faults &f) { f.status_code.clear(); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(start(), 0) << kvda_message;
    EXPECT_EQ(open_descriptors(), fds) << "restart " << i;
    EXPECT_TRUE(threads_settle_at(threads0 + 1)) << "restart " << i << ": " << threads();
  }
  net_ctl_stop();
  EXPECT_TRUE(threads_settle_at(threads0)) << threads();
  // tsock and msock are gone at once, the rack's end as soon as it has seen the close.
  EXPECT_TRUE(rack().wait_for([&] { return open_descriptors() == fds - 3; }, 10000))
      << open_descriptors() << " open";
}

}  // namespace
