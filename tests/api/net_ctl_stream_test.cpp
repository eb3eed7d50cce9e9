// A whole rack connection through the shared library as an application drives it: connect to a
// version-3 and a version-2 rack, set the run bit, find the stream in the ring, stop promptly.
// A second host sending look-alike datagrams to the stream port must leave no trace in the ring.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvda.h"
#include "support/poll_until.h"
#include "support/sim_fixture.h"

namespace {

namespace sim = kvda::sim;
using Clock = std::chrono::steady_clock;

constexpr int kDivisor = 4800;                  // 10000 frames per second
constexpr std::uint16_t kForeignCode = 0x0001;  // far outside the simulated sine's codes

using kvda::test::poll_until;

void put_be16(std::vector<std::uint8_t> &b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void put_le16(std::vector<std::uint8_t> &b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A version-3 data packet for slot 0 far ahead in the sequence, with the external-sync level
// high in every frame: taken up, it would show as lost packets, zero fill and markers.
std::vector<std::uint8_t> foreign_v3_packet() {
  std::vector<std::uint8_t> b;
  for (int i = 0; i < 8; ++i)
    b.push_back(i == 4 ? 0x40 : 0);  // sequence number 2^30
  put_be16(b, 0x0001);
  for (int f = 0; f < 64; ++f) {
    put_be16(b, kForeignCode);
    put_be16(b, 0x8000);
    put_be16(b, 0);
  }
  return b;
}

// Version-2 frames with a frame counter out of step with the rack's.
std::vector<std::uint8_t> foreign_v2_datagram() {
  std::vector<std::uint8_t> b;
  for (int f = 0; f < 32; ++f) {
    put_le16(b, static_cast<std::uint16_t>((1000 + 7 * f) << 5));
    for (int s = 0; s < 8; ++s)
      put_le16(b, kForeignCode);
    put_le16(b, 0xFFFF);
  }
  return b;
}

// Sends datagrams from source_ip to the library's stream port on this host.
void send_from(const std::string &source_ip, std::uint16_t port,
               const std::vector<std::uint8_t> &datagram, int count) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(s);
}

int run_bit(int on) {
  const std::uint16_t word = static_cast<std::uint16_t>(kDivisor | (on ? 0x8000 : 0));
  const std::uint8_t frame[3] = {8, static_cast<std::uint8_t>(word >> 8),
                                 static_cast<std::uint8_t>(word)};
  return net_ctl_write(66, frame, 3);
}

struct Seen {
  int words = 0;
  int markers = 0;
  int foreign = 0;
  int wrong_slot = 0;
  std::uint32_t lowest = 0xFFFFFF, highest = 0;
};

Seen look_at(const std::vector<std::uint32_t> &ring, int from, int to) {
  Seen s;
  const int mask = static_cast<int>(ring.size()) - 1;
  for (int i = from; i != to; i = (i + 1) & mask) {
    const std::uint32_t w = ring[static_cast<std::size_t>(i)];
    ++s.words;
    if (w == 0xFFFFFFFFu) {
      ++s.markers;
      continue;
    }
    if ((w >> 24) != 0) ++s.wrong_slot;  // slot 0, channel 0 only
    const std::uint32_t code = w & 0xFFFFFF;
    if (code == kForeignCode) ++s.foreign;
    if (code < s.lowest) s.lowest = code;
    if (code > s.highest) s.highest = code;
  }
  return s;
}

class NetCtlStream : public kvda::test::SimRackTest {
 protected:
  void TearDown() override {
    net_ctl_stop();
    SimRackTest::TearDown();
  }

  // One module (a 10a in slot 0, one channel), streaming for a while; datagrams from
  // intruder_ip (empty: the rack's own address) are sent to the stream port meanwhile.
  // Returns what the ring holds.
  void run_stream(int version, const std::string &intruder_ip, Seen *seen, kvda_stats_t *stats,
                  int *frames) {
    sim::RackConfig cfg = sim::RackConfig::default_rack();
    cfg.version = version;
    for (int s = 1; s < 8; ++s)
      cfg.slots[s] = sim::SlotConfig{};
    restart_rack(cfg);
    kvdcfg[0] = kvda_slot_t{};
    kvdcfg[0].type = 10;
    kvdcfg[0].variant = 1;
    kvdcfg[0].num_channels = 1;
    kvdcfg[0].adc_bits = 16;

    int got_version = 0;
    char id[64];
    ASSERT_EQ(net_ctl_start(ring_.data(), static_cast<int>(ring_.size()), address().c_str(),
                            &got_version, id, sizeof id),
              0)
        << kvda_message;
    EXPECT_EQ(got_version, version);
    const int from = kvda_get_buffer_ptr();

    // Announced before the run bit, so the very first packet is taken up as the new stream
    // (packets before an announcement are decoded against an empty table).
    net_ctl_clear_stats();
    ASSERT_EQ(run_bit(1), 3);
    ASSERT_TRUE(poll_until([] { return kvda_get_frame_count() >= 256; }, 300));
    send_from(intruder_ip.empty() ? address() : intruder_ip, rack().stream_port(),
              version >= 3 ? foreign_v3_packet() : foreign_v2_datagram(), 20);
    // Injected datagrams taken up may stall the stream (a sequence far ahead makes every later
    // packet late), so only a clean stream is required to go on.
    const int before = kvda_get_frame_count();
    const bool went_on = poll_until([&] { return kvda_get_frame_count() >= before + 256; },
                                    intruder_ip.empty() ? 30 : 300);
    if (!intruder_ip.empty()) {
      ASSERT_TRUE(went_on);
    }

    ASSERT_EQ(run_bit(0), 3);
    int last = -1, quiet = 0;
    ASSERT_TRUE(poll_until(
        [&] {
          const int now = kvda_get_frame_count();
          quiet = now == last ? quiet + 1 : 0;
          last = now;
          return quiet >= 10;
        },
        200));
    *frames = last;
    *seen = look_at(ring_, from, kvda_get_buffer_ptr());
    kvda_get_stats(stats);

    const auto t0 = Clock::now();
    net_ctl_stop();
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_LT(stop_ms, 1000) << "the receiver thread did not end promptly";
  }

  std::vector<std::uint32_t> ring_ = std::vector<std::uint32_t>(1 << 16);
};

class NetCtlStreamVersion : public NetCtlStream, public ::testing::WithParamInterface<int> {};

TEST_P(NetCtlStreamVersion, StreamFillsTheRingAndForeignDatagramsLeaveNoTrace) {
  Seen seen;
  kvda_stats_t stats{};
  int frames = 0;
  run_stream(GetParam(), "127.0.0.1", &seen, &stats, &frames);
  if (HasFatalFailure()) return;
  EXPECT_GE(frames, 512);
  if (GetParam() >= 3) {
    EXPECT_EQ(frames % 64, 0);
  }
  EXPECT_EQ(seen.words, frames) << "one word per frame from the one slot";
  EXPECT_EQ(seen.markers, 0);
  EXPECT_EQ(seen.wrong_slot, 0);
  EXPECT_EQ(seen.foreign, 0);
  EXPECT_LT(seen.lowest, seen.highest) << "the sine moves";
  EXPECT_EQ(stats.lost_packets, 0u);
  EXPECT_EQ(stats.out_of_order, 0u);
  EXPECT_EQ(stats.status1, 0u);
  EXPECT_EQ(stats.status3, 0u);
}

// The same datagrams sent from the rack's own address are taken: proof that the ones above
// reached the stream socket and would have shown.
TEST_P(NetCtlStreamVersion, DatagramsFromTheRacksAddressAreTaken) {
  Seen seen;
  kvda_stats_t stats{};
  int frames = 0;
  run_stream(GetParam(), "", &seen, &stats, &frames);
  if (HasFatalFailure()) return;
  const bool disturbed = seen.foreign > 0 || seen.markers > 0 || stats.lost_packets > 0 ||
                         stats.out_of_order > 0 || stats.status1 > 0 || stats.status3 > 0;
  EXPECT_TRUE(disturbed);
}

INSTANTIATE_TEST_SUITE_P(RackVersions, NetCtlStreamVersion, ::testing::Values(3, 2));

}  // namespace
