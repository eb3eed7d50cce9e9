// The version-3 receiver against the simulated rack's packet stream, through kvda_init and
// kvda_start as an application runs it: every packet's words in the rack's slot and channel
// layout, stream faults in the statistics, external-sync and sync markers where they belong.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvda.h"
#include "network/net_state.h"
#include "support/poll_until.h"
#include "support/sim_fixture.h"

namespace {

namespace sim = kvda::sim;

constexpr int kRing = 1 << 20;
constexpr int kDivisor = 4800;  // 10000 frames per second, 156 packets per second
constexpr std::uint32_t kMarker = 0xFFFFFFFFu;

using kvda::test::poll_until;

kvda_stats_t stats() {
  kvda_stats_t s{};
  kvda_get_stats(&s);
  return s;
}

// The ring's contents from index 0 to the write index, split into marker pairs and data words.
struct RingContents {
  struct Marker {
    std::size_t data_words_before;  // data words ahead of it in the ring
    std::uint32_t payload;
  };
  std::vector<std::uint32_t> data;
  std::vector<Marker> markers;
};

RingContents read_ring(const std::uint32_t *ring) {
  RingContents rc;
  const int end = kvda_get_buffer_ptr();
  for (int i = 0; i < end; ++i) {
    if (ring[i] == kMarker && i + 1 < end) {
      rc.markers.push_back({rc.data.size(), ring[i + 1]});
      ++i;
    } else {
      rc.data.push_back(ring[i]);
    }
  }
  return rc;
}

class V3SimRack : public kvda::test::SimRackTest {
 protected:
  sim::RackConfig rack_config() override {
    sim::RackConfig cfg = sim::RackConfig::default_rack();
    cfg.faults = faults_;
    return cfg;
  }

  void TearDown() override {
    kvda_close();
    SimRackTest::TearDown();
  }

  // Initialises, streams until `frames` frames are published (5 s at most), calls `during`
  // once half of them are, and stops.
  template <typename During>
  std::uint32_t *run(int frames, During during) {
    std::uint32_t *ring = kvda_init(kRing, address().c_str());
    if (ring == nullptr) {
      ADD_FAILURE() << "kvda_init: " << kvda_message;
      return nullptr;
    }
    EXPECT_GE(kvda_set_clock_divisor(kDivisor), 0) << kvda_message;
    EXPECT_EQ(kvda_start(), 0) << kvda_message;
    EXPECT_TRUE(poll_until([&] { return kvda_get_frame_count() >= frames / 2; }, 500));
    during();
    EXPECT_TRUE(poll_until([&] { return kvda_get_frame_count() >= frames; }, 500));
    EXPECT_EQ(kvda_stop(), 0) << kvda_message;
    EXPECT_FALSE(rack().counters().running);
    return ring;
  }
  std::uint32_t *run(int frames) {
    return run(frames, [] {});
  }

  // Slots the stream carries with a module behind them, in ascending order.
  std::vector<int> stream_slots() {
    std::vector<int> slots;
    for (int s = 0; s < 8; ++s) {
      if ((rack().stream_mask() >> s & 1) != 0 && kvdcfg[s].type != 0) slots.push_back(s);
    }
    return slots;
  }

  static bool decimated(int s) { return (kvdcfg[s].flags & 0x100) != 0; }

  int words_per_packet() {
    int n = 0;
    for (int s : stream_slots())
      n += decimated(s) ? 32 : 64;
    return n;
  }

  // Checks every data word against the layout: per packet, frame by frame, the carried slots in
  // order with their channel sequence and a code no wider than the converter's.
  void expect_rack_layout(const std::vector<std::uint32_t> &data) {
    const std::vector<int> slots = stream_slots();
    ASSERT_FALSE(slots.empty());
    const std::size_t per_packet = static_cast<std::size_t>(words_per_packet());
    ASSERT_EQ(data.size() % per_packet, 0u);
    int mismatches = 0;
    std::size_t i = 0;
    while (i < data.size()) {
      for (int f = 0; f < 64; ++f) {
        for (int s : slots) {
          if (decimated(s) && f % 2 == 1) continue;
          const std::uint32_t w = data[i++];
          const int channel = (decimated(s) ? f / 2 : f) & (kvdcfg[s].num_channels - 1);
          const std::uint32_t code_limit = kvdcfg[s].adc_bits == 18 ? 0x3FFFF : 0xFFFF;
          if (KVDA_WORD_SLOT(w) != static_cast<unsigned>(s) ||
              KVDA_WORD_CHANNEL(w) != static_cast<unsigned>(channel) ||
              KVDA_WORD_CODE(w) > code_limit) {
            if (++mismatches <= 5) ADD_FAILURE() << "word " << i - 1 << ": " << std::hex << w;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }

  sim::Faults faults_;
};

TEST_F(V3SimRack, EveryPacketReachesTheRingInTheRacksLayout) {
  const std::uint32_t *ring = run(3000);
  ASSERT_NE(ring, nullptr);
  const sim::StreamCounters c = rack().counters();
  const kvda_stats_t st = stats();
  EXPECT_EQ(st.packets, static_cast<long>(c.packets_sent));
  EXPECT_EQ(st.lost_packets, 0u);
  EXPECT_EQ(st.out_of_order, 0u);
  EXPECT_EQ(kvda_get_frame_count(), 64 * st.packets);

  const RingContents rc = read_ring(ring);
  EXPECT_TRUE(rc.markers.empty());
  EXPECT_EQ(rc.data.size(), static_cast<std::size_t>(st.packets * words_per_packet()));
  expect_rack_layout(rc.data);
}

struct FaultCase {
  const char *name;
  void (*set)(sim::Faults &);
  // Expected statistics from the rack's counters.
  void (*check)(const kvda_stats_t &, const sim::StreamCounters &);
  // The loss markers expected in the ring: lost-packet pairs, GAP_UNKNOWN pairs.
  std::size_t lost_packet_markers;
  std::size_t gap_unknown_markers;
};
void PrintTo(const FaultCase &c, std::ostream *os) {
  *os << c.name;
}

class V3SimFaults : public V3SimRack, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(V3SimFaults, CountedInTheStatistics) {
  GetParam().set(faults_);
  restart_rack(rack_config());
  const std::uint32_t *ring = run(3000);
  ASSERT_NE(ring, nullptr);
  const kvda_stats_t st = stats();
  GetParam().check(st, rack().counters());
  // Zero packets included, the frame count covers 64 frames per packet, and the ring holds
  // their data words and the loss markers.
  EXPECT_EQ(kvda_get_frame_count(), 64 * st.packets);
  const long words = st.packets * words_per_packet();
  ASSERT_LT(words, kRing / 2);  // the whole stream is still in the ring
  const RingContents rc = read_ring(ring);
  EXPECT_EQ(rc.data.size(), static_cast<std::size_t>(words));
  expect_rack_layout(rc.data);
  std::size_t lost = 0, unknown = 0;
  for (const RingContents::Marker &m : rc.markers) {
    lost += m.payload == KVDA_MARKER_LOST_PACKET ? 1 : 0;
    unknown += m.payload == KVDA_MARKER_GAP_UNKNOWN ? 1 : 0;
  }
  EXPECT_EQ(lost, GetParam().lost_packet_markers);
  EXPECT_EQ(unknown, GetParam().gap_unknown_markers);
  EXPECT_EQ(rc.markers.size(), lost + unknown);
  EXPECT_EQ(kvda_get_buffer_ptr(), static_cast<int>(words + 2 * (lost + unknown)));
}

INSTANTIATE_TEST_SUITE_P(
    V3SimRack, V3SimFaults,
    ::testing::Values(FaultCase{"dropped_packets",
                                [](sim::Faults &f) {
                                  f.drop.indices = {5, 17};
                                },
                                [](const kvda_stats_t &st, const sim::StreamCounters &c) {
                                  EXPECT_EQ(st.lost_packets, 2u);
                                  EXPECT_EQ(st.packets, static_cast<long>(c.packets_sent) + 2);
                                },
                                2, 0},
                      FaultCase{"duplicated_packets",
                                [](sim::Faults &f) {
                                  f.duplicate.indices = {3, 8};
                                },
                                [](const kvda_stats_t &st, const sim::StreamCounters &c) {
                                  EXPECT_EQ(st.out_of_order, 2u);
                                  EXPECT_EQ(st.lost_packets, 0u);
                                  EXPECT_EQ(st.packets, static_cast<long>(c.packets_sent) - 2);
                                },
                                0, 0},
                      FaultCase{"reordered_packet", [](sim::Faults &f) { f.reorder.indices = {6}; },
                                [](const kvda_stats_t &st, const sim::StreamCounters &c) {
                                  // Packet 7 arrives first: packet 6 becomes a zero packet, then is
                                  // late.
                                  EXPECT_EQ(st.lost_packets, 1u);
                                  EXPECT_EQ(st.out_of_order, 1u);
                                  EXPECT_EQ(st.packets, static_cast<long>(c.packets_sent));
                                },
                                1, 0},
                      FaultCase{"sequence_jump_beyond_the_ring",
                                [](sim::Faults &f) {
                                  f.sequence_jump = 1 << 24;
                                  f.sequence_jump_at = 10;
                                },
                                [](const kvda_stats_t &st, const sim::StreamCounters &c) {
                                  // Further than a ring: not filled, marked as a gap of unknown
                                  // length.
                                  EXPECT_EQ(st.lost_packets, 1u << 24);
                                  EXPECT_EQ(st.packets, static_cast<long>(c.packets_sent));
                                },
                                0, 1},
                      FaultCase{"status_packets",
                                [](sim::Faults &f) {
                                  f.status_every_n = 10;
                                  f.status_counters = {1, 2, 3, 4};
                                },
                                [](const kvda_stats_t &st, const sim::StreamCounters &c) {
                                  ASSERT_GT(c.status_packets_sent, 0u);
                                  // The last one may follow the last data packet, which published
                                  // the rest.
                                  const std::uint32_t n =
                                      static_cast<std::uint32_t>(c.status_packets_sent);
                                  EXPECT_GE(st.status1, n - 1);
                                  EXPECT_LE(st.status1, n);
                                  EXPECT_EQ(st.status2, 2 * st.status1);
                                  EXPECT_EQ(st.status3, 3 * st.status1);
                                  EXPECT_EQ(st.status4, 4 * st.status1);
                                  EXPECT_EQ(st.packets, static_cast<long>(c.packets_sent));
                                },
                                0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(V3SimRack, ExternalSyncMarkedInEveryPacket) {
  faults_.ext_sync_from = 10;
  faults_.ext_sync_to = 21;
  restart_rack(rack_config());
  const std::uint32_t *ring = run(2000);
  ASSERT_NE(ring, nullptr);
  const RingContents rc = read_ring(ring);
  expect_rack_layout(rc.data);

  // Low before frame 10 of each packet (the first frame seen only sets the level), high from
  // frame 10 to frame 20.
  const std::size_t per_packet = static_cast<std::size_t>(words_per_packet());
  const std::size_t packets = rc.data.size() / per_packet;
  ASSERT_EQ(rc.markers.size(), 2 * packets);
  const std::size_t per_frame = stream_slots().size();  // no decimated slot at this divisor
  ASSERT_EQ(per_packet, 64 * per_frame);
  for (std::size_t i = 0; i < rc.markers.size(); ++i) {
    const std::size_t p = i / 2;
    const bool rise = i % 2 == 0;
    EXPECT_EQ(rc.markers[i].payload, rise ? 0x20000u : 0x10000u) << i;
    EXPECT_EQ(rc.markers[i].data_words_before, p * per_packet + (rise ? 10 : 21) * per_frame) << i;
  }
}

TEST_F(V3SimRack, SyncRequestWhileStreamingMarksOnePacketStart) {
  const std::uint32_t *ring = run(2000, [] {
    kvda_sync_frame_request();
    kvda_sync_frame_request();
  });
  ASSERT_NE(ring, nullptr);
  const RingContents rc = read_ring(ring);
  expect_rack_layout(rc.data);
  ASSERT_EQ(rc.markers.size(), 1u);
  EXPECT_EQ(rc.markers[0].payload, 0u);
  EXPECT_EQ(rc.markers[0].data_words_before % static_cast<std::size_t>(words_per_packet()), 0u);
  EXPECT_GT(rc.markers[0].data_words_before, 0u);
}

}  // namespace
