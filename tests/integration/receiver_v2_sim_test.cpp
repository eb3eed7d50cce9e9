// The version-2 receiver against the simulated rack's word stream: every frame the rack sent
// reaches the ring with the rack's channel sequence, lost datagrams are counted as the stream
// state says, and service mode captures the stream raw.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kvda.h"
#include "network/net_state.h"
#include "support/poll_until.h"
#include "support/sim_fixture.h"

namespace {

namespace sim = kvda::sim;

constexpr int kRing = 1 << 20;
constexpr int kDivisor = 4800;  // 10000 frames per second
constexpr int kFramesPerDatagram = 32;
constexpr int kCounterWrap = 2039;

using kvda::test::poll_until;

class V2SimRack : public kvda::test::SimRackTest {
 protected:
  sim::RackConfig rack_config() override {
    sim::RackConfig cfg = sim::RackConfig::default_rack();
    cfg.version = 2;
    cfg.v2_frames_per_datagram = kFramesPerDatagram;
    cfg.faults = faults_;
    return cfg;
  }

  void TearDown() override {
    kvda_close();
    kvda_service_mode = 0;
    SimRackTest::TearDown();
  }

  // Initialises, streams until `frames` frames are published (5 s at most) and stops.
  std::uint32_t *run(const std::string &address, int frames) {
    std::uint32_t *ring = kvda_init(kRing, address.c_str());
    if (ring == nullptr) {
      ADD_FAILURE() << "kvda_init: " << kvda_message;
      return nullptr;
    }
    EXPECT_GE(kvda_set_clock_divisor(kDivisor), 0) << kvda_message;
    EXPECT_EQ(kvda_start(), 0) << kvda_message;
    EXPECT_TRUE(poll_until([&] { return kvda_get_frame_count() >= frames; }, 500));
    EXPECT_EQ(kvda_stop(), 0) << kvda_message;
    EXPECT_FALSE(rack().counters().running);
    return ring;
  }

  sim::Faults faults_;
};

kvda_stats_t stats() {
  kvda_stats_t s{};
  kvda_get_stats(&s);
  return s;
}

TEST_F(V2SimRack, EveryFrameReachesTheRingWithTheRacksChannelSequence) {
  std::uint32_t *ring = run(address(), 3000);
  ASSERT_NE(ring, nullptr);
  const sim::StreamCounters c = rack().counters();
  const long sent = static_cast<long>(c.frames_sent);

  // Re-synchronisation takes the third frame's header; every frame is published at its end
  // marker.
  const int frames = kvda_get_frame_count();
  EXPECT_EQ(frames, sent - 2);
  const kvda_stats_t st = stats();
  EXPECT_EQ(st.packets, static_cast<long>(c.datagrams_sent));
  EXPECT_EQ(st.lost_packets, 0u);
  EXPECT_EQ(st.status1, 0u);
  EXPECT_EQ(st.status2, 0u);
  EXPECT_EQ(st.status3, 0u);

  int slots[8];
  int occupied = 0;
  for (int s = 0; s < 8; ++s) {
    if (kvdcfg[s].type != 0) slots[occupied++] = s;
  }
  ASSERT_GT(occupied, 0);
  ASSERT_EQ(kvda_get_buffer_ptr(), frames * occupied);
  int mismatches = 0;
  for (int k = 0; k < frames; ++k) {
    const int channel = (k + 2) % 32;
    for (int j = 0; j < occupied; ++j) {
      const std::uint32_t w = ring[k * occupied + j];
      const int s = slots[j];
      const unsigned want_channel = static_cast<unsigned>(channel & (kvdcfg[s].num_channels - 1));
      if (KVDA_WORD_SLOT(w) != static_cast<unsigned>(s) || KVDA_WORD_CHANNEL(w) != want_channel ||
          (w & 0x00FF0000u) != 0) {
        if (++mismatches <= 5)
          ADD_FAILURE() << "frame " << k << " slot " << s << ": " << std::hex << w;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(V2SimRack, EveryLossAfterTheStartIsCountedAndMarkedWhereItHappened) {
  faults_.drop.indices = {5, 9};
  restart_rack(rack_config());
  const std::uint32_t *ring = run(address(), 3000);
  ASSERT_NE(ring, nullptr);
  const sim::StreamCounters c = rack().counters();
  ASSERT_EQ(c.packets_dropped, 2u);
  const long generated = static_cast<long>(c.packets_generated);

  // Datagrams 5 and 9 (32 frames each) are lost: the first loss after the start is counted
  // like the second, and each is marked by a GAP(32) pair before the frame after it. The
  // re-synchronisation at the thread's start took frames 0 and 1.
  const kvda_stats_t st = stats();
  EXPECT_EQ(st.lost_packets, 2u);
  EXPECT_EQ(st.status3, 0u);
  EXPECT_EQ(st.packets, generated - 2);
  const long frames = static_cast<long>(c.frames_sent) - 2 - 64;
  EXPECT_EQ(kvda_get_frame_count(), frames);
  EXPECT_EQ(kvda::net::new_stream.load(), 0);

  int occupied = 0;
  for (int s = 0; s < 8; ++s)
    occupied += kvdcfg[s].type != 0 ? 1 : 0;
  ASSERT_EQ(kvda_get_buffer_ptr(), frames * occupied + 4);
  std::vector<std::pair<int, std::uint32_t>> markers;  // frame before which, payload
  int data = 0;
  for (int i = 0; i < kvda_get_buffer_ptr(); ++i) {
    if (ring[i] == KVDA_MARKER) {
      markers.emplace_back(data / occupied, ring[++i]);
    } else {
      ++data;
    }
  }
  const std::vector<std::pair<int, std::uint32_t>> want{{5 * 32 - 2, KVDA_MARKER_GAP(32)},
                                                        {8 * 32 - 2, KVDA_MARKER_GAP(32)}};
  EXPECT_EQ(markers, want);
}

TEST_F(V2SimRack, ServiceModeCapturesTheWordStreamRaw) {
  const std::string raw = "raw:" + address();
  const auto *entries = reinterpret_cast<const std::uint16_t *>(run(raw, 2000));
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(kvda_service_mode, 1);
  kvda_sync_frame_request();
  EXPECT_EQ(kvda::net::sync_mod_0_ch_0.load(), 0);

  const sim::StreamCounters c = rack().counters();
  const long frames = static_cast<long>(c.frames_sent) - 2;  // frames 0 and 1 find the stream
  EXPECT_EQ(kvda_get_frame_count(), frames);
  EXPECT_EQ(kvda_get_buffer_ptr(), 10 * frames + 1);
  EXPECT_EQ(stats().packets, static_cast<long>(c.datagrams_sent));

  // 0xFFFF, then from frame 2 on each frame's header, eight slot words and end marker.
  int mismatches = 0;
  for (long k = 0; k < frames; ++k) {
    const long f = k + 2;
    const auto header = static_cast<std::uint16_t>((f % kCounterWrap) << 5 | (f % 32));
    bool ok = entries[10 * k] == 0xFFFF && entries[10 * k + 1] == header;
    for (int s = 0; s < 8; ++s) {
      const std::uint16_t w = entries[10 * k + 2 + s];
      ok = ok && w != 0xFFFF && (rack().config().slots[s].kind != sim::SlotKind::absent || w == 0);
    }
    if (!ok && ++mismatches <= 5) ADD_FAILURE() << "frame " << f << " at entry " << 10 * k;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(entries[10 * frames], 0xFFFF);
}

}  // namespace
