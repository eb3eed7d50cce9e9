// The platform's batched datagram receive on loopback sockets: every datagram already queued
// comes back in one call, in order, each with its own length (cut to its buffer) and sender;
// only the first is waited for, and an empty socket times out as a single receive does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_udp.h"

#include "platform/platform.h"

namespace {

namespace platform = kvda::platform;
using Clock = std::chrono::steady_clock;

constexpr int kCapacity = 64;

using kvda::test::bound_udp;
using kvda::test::ipv4;

class RecvDatagrams : public ::testing::Test {
 protected:
  int rx = -1, a = -1, b = -1;
  std::uint16_t port = 0;
  std::vector<std::vector<std::uint8_t>> buffers =
      std::vector<std::vector<std::uint8_t>>(8, std::vector<std::uint8_t>(kCapacity));
  std::vector<platform::Datagram> batch;

  void SetUp() override {
    rx = bound_udp("127.0.0.1", &port);
    a = bound_udp("127.0.0.6", nullptr);
    b = bound_udp("127.0.0.7", nullptr);
    ASSERT_GE(rx, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(platform::set_recv_timeout(rx, 10), 0);
    for (auto &buf : buffers) {
      batch.push_back(platform::Datagram{buf.data(), kCapacity, -7, 0, 0});
    }
  }
  void TearDown() override {
    for (int fd : {rx, a, b}) {
      if (fd >= 0) close(fd);
    }
  }

  // Loopback delivers a datagram within sendto as a rule, but a busy machine may leave it to
  // the kernel's softirq thread for a moment.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

  // Sends `size` bytes, each `tag`, from fd to rx.
  void send_from(int fd, std::size_t size, std::uint8_t tag) {
    const std::vector<std::uint8_t> bytes(size, tag);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = ipv4("127.0.0.1");
    ASSERT_EQ(sendto(fd, bytes.data(), size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(size));
  }
};

TEST_F(RecvDatagrams, QueuedDatagramsComeInOneCallInOrderWithLengthAndSender) {
  struct Sent {
    int from;
    std::size_t size;
    std::uint8_t tag;
    const char *source;
  };
  // A zero-length datagram and one longer than its buffer among ordinary ones.
  const std::vector<Sent> sent = {{a, 10, 0x11, "127.0.0.6"},
                                  {b, 0, 0x22, "127.0.0.7"},
                                  {a, kCapacity + 30, 0x33, "127.0.0.6"},
                                  {b, 1, 0x44, "127.0.0.7"}};
  for (const Sent &s : sent)
    send_from(s.from, s.size, s.tag);
  settle();

  ASSERT_EQ(platform::recv_datagrams(rx, batch.data(), static_cast<int>(batch.size())),
            static_cast<int>(sent.size()));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t want = std::min<std::size_t>(sent[i].size, kCapacity);
    EXPECT_EQ(batch[i].length, static_cast<int>(want));
    EXPECT_EQ(batch[i].source_be, ipv4(sent[i].source));
    EXPECT_EQ(std::vector<std::uint8_t>(buffers[i].begin(), buffers[i].begin() + want),
              std::vector<std::uint8_t>(want, sent[i].tag));
  }
  // Nothing is left behind for the next call.
  EXPECT_EQ(platform::recv_datagrams(rx, batch.data(), 1), -1);
}

TEST_F(RecvDatagrams, AFullBatchLeavesTheRestQueuedInOrder) {
  for (int i = 0; i < 5; ++i)
    send_from(a, 4, static_cast<std::uint8_t>(i));
  settle();
  ASSERT_EQ(platform::recv_datagrams(rx, batch.data(), 3), 3);
  EXPECT_EQ(buffers[2][0], 2);
  ASSERT_EQ(platform::recv_datagrams(rx, batch.data(), 8), 2);
  EXPECT_EQ(buffers[0][0], 3);
  EXPECT_EQ(buffers[1][0], 4);
}

TEST_F(RecvDatagrams, OnlyTheFirstDatagramIsWaitedFor) {
  // With a long time-out, a call that waited to fill its batch would take seconds.
  ASSERT_EQ(platform::set_recv_timeout(rx, 3000), 0);
  send_from(b, 8, 0x55);
  const auto t0 = Clock::now();
  EXPECT_EQ(platform::recv_datagrams(rx, batch.data(), static_cast<int>(batch.size())), 1);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(batch[0].length, 8);
}

TEST_F(RecvDatagrams, AnEmptySocketTimesOutAfterTheReceiveTimeOut) {
  const auto t0 = Clock::now();
  EXPECT_EQ(platform::recv_datagrams(rx, batch.data(), static_cast<int>(batch.size())), -1);
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(5));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

// A batch prepared once serves receive after receive: each call reports its own datagrams'
// lengths and senders, whatever the call before it received.
TEST_F(RecvDatagrams, APreparedBatchServesCallAfterCall) {
  platform::DatagramBatch prepared;
  prepared.count = 3;
  for (int i = 0; i < prepared.count; ++i)
    prepared.datagrams[i] = batch[static_cast<std::size_t>(i)];
  platform::prepare_batch(&prepared);
  struct Round {
    int from;
    const char *source;
    std::size_t size;
  };
  const std::vector<Round> rounds = {{a, "127.0.0.6", 5},
                                     {b, "127.0.0.7", kCapacity + 9},
                                     {a, "127.0.0.6", 0},
                                     {b, "127.0.0.7", 2}};
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE(r);
    send_from(rounds[r].from, rounds[r].size, static_cast<std::uint8_t>(r + 1));
    send_from(a, 3, 0x77);
    settle();
    ASSERT_EQ(platform::recv_batch(rx, &prepared), 2);
    const std::size_t want = std::min<std::size_t>(rounds[r].size, kCapacity);
    EXPECT_EQ(prepared.datagrams[0].length, static_cast<int>(want));
    EXPECT_EQ(prepared.datagrams[0].source_be, ipv4(rounds[r].source));
    if (want > 0) {
      EXPECT_EQ(buffers[0][0], r + 1);
    }
    EXPECT_EQ(prepared.datagrams[1].length, 3);
    EXPECT_EQ(prepared.datagrams[1].source_be, ipv4("127.0.0.6"));
    EXPECT_EQ(buffers[1][0], 0x77);
  }
  EXPECT_EQ(platform::recv_batch(rx, &prepared), -1);
}

// Once asked for, every datagram of a prepared batch comes with the time it reached the socket,
// call after call (the kernel shortens each control buffer it fills); before, with none.
TEST_F(RecvDatagrams, ArrivalTimesComeWithEveryDatagramOnceEnabled) {
  platform::DatagramBatch prepared;
  prepared.count = 4;
  for (int i = 0; i < prepared.count; ++i)
    prepared.datagrams[i] = batch[static_cast<std::size_t>(i)];
  platform::prepare_batch(&prepared);
  constexpr auto kApart = std::chrono::milliseconds(20);
  std::int64_t previous = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const bool enabled = round > 0;
    if (round == 1) {
      ASSERT_EQ(platform::enable_arrival_times(rx), 0);
      // The system may start stamping a moment after it is asked (until then it stamps a
      // datagram as it is read): one datagram first lets that pass.
      send_from(a, 4, 0);
      settle();
      ASSERT_EQ(platform::recv_batch(rx, &prepared), 1);
    }
    send_from(a, 4, 1);
    std::this_thread::sleep_for(kApart);
    send_from(b, 4, 2);
    settle();
    ASSERT_EQ(platform::recv_batch(rx, &prepared), 2);
    const std::int64_t first = prepared.datagrams[0].arrival_ns;
    const std::int64_t second = prepared.datagrams[1].arrival_ns;
    if (!enabled) {
      EXPECT_EQ(first, 0);
      EXPECT_EQ(second, 0);
      continue;
    }
    // The clock is the system's wall clock: only loose bounds on what lies between.
    EXPECT_GT(first, previous);
    EXPECT_GE(second - first, std::chrono::nanoseconds(kApart).count() / 2);
    EXPECT_LT(second - first, std::int64_t{10'000'000'000});
    previous = second;
  }
}

}  // namespace
