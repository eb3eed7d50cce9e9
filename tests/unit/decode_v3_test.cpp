// process_packet and the decode table on byte fixtures: the exact words a version-3 packet
// leaves in the ring (codes, channels, decimation, external-sync and sync markers, the wrap)
// and what it publishes.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <vector>

#include "network/decode_v3.h"
#include "network/net_state.h"
#include "network/receiver_v3.h"
#include "unit/v3_test_packets.h"

namespace {

using namespace kvda::test::v3;
namespace net = kvda::net;

constexpr int kRing = 4096;

// Installs the records, builds the table for the mask and runs process_packet on the packet.
struct Decoder {
  net::V3Table table{};
  int k = 0;
  std::uint16_t mask = 0;
  Decoder(std::uint16_t slot_mask, const std::vector<std::pair<int, kvda_slot_t>> &records)
      : mask(slot_mask) {
    kvda_slot_t recs[8] = {};
    for (const auto &r : records) {
      recs[r.first] = r.second;
    }
    k = net::build_table(table, slot_mask, recs);
  }
  void run(const Frames &frames) {
    ReceiveBuffer rb;
    const std::uint8_t *buf = rb.put(data_packet(1, mask, frames));
    net::process_packet(buf + net::kPacketHeaderBytes, k, table);
  }
};

TEST(DecodeTable, EntriesFromTheRecordsOfTheMaskedSlots) {
  kvda_slot_t recs[8] = {};
  recs[1] = record(10, 4, 16, true);
  recs[3] = record(17, 8, 18, false);
  recs[4] = record(0, 2, 16, false);   // in the mask but empty
  recs[6] = record(12, 1, 16, false);  // configured but not in the mask
  net::V3Table t{};
  t.flags[6] = net::kSlotActive | net::kSlot18Bit;  // left over from an earlier stream
  const int k = net::build_table(t, 0x801A, recs);  // slots 1, 3, 4; bits 8-15 not slot bits

  EXPECT_EQ(k, 3);
  EXPECT_EQ(t.flags[1], net::kSlotActive | net::kSlotDecimated);
  EXPECT_EQ(t.flags[3], net::kSlotActive | net::kSlot18Bit);
  EXPECT_EQ(t.flags[4], 0);
  EXPECT_EQ(t.flags[6] & net::kSlotActive, 0);
  EXPECT_EQ(t.chmask[1], 3);
  EXPECT_EQ(t.chmask[3], 7);
  EXPECT_EQ(t.lanes, 2);
  EXPECT_EQ(t.slot[0], 1);
  EXPECT_EQ(t.slot[1], 3);
  EXPECT_EQ(t.data_words, 32 + 64);
}

struct CodeCase {
  const char *name;
  int slot;
  int adc_bits;
  std::uint16_t sample;
  std::uint32_t ext_bits;  // the slot's three extension bits
  std::uint32_t code;
};
void PrintTo(const CodeCase &c, std::ostream *os) {
  *os << c.name;
}

class Codes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(Codes, SampleWordAndExtensionBitsOfTheSlot) {
  const CodeCase c = GetParam();
  TestRing ring(kRing);
  Decoder d(static_cast<std::uint16_t>(1u << c.slot), {{c.slot, record(10, 1, c.adc_bits, false)}});
  // Every other slot's extension bits set, so only the slot's own can reach its code.
  const std::uint32_t others = 0x77777777u & ~(0xFu << (4 * c.slot));
  d.run(make_frames([&](int, int) { return c.sample; },
                    [&](int) { return others | c.ext_bits << (4 * c.slot); }));

  EXPECT_EQ(net::buffer_ptr, 64);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(ring.words[i], data_word(c.slot, 0, c.code)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Decode, Codes,
    ::testing::Values(CodeCase{"bits18", 0, 18, 0x12, 5,
                               0x4D},  // 0x12 << 2 | 5
                                       // The third extension bit lands on bit 0 of a 16-bit code.
                      CodeCase{"bits16_third_bit", 0, 16, 0x12, 5, 0x13},
                      CodeCase{"bits16_low_bits_drop", 0, 16, 0x12, 3, 0x12},
                      CodeCase{"slot3_beside_sync_bit", 3, 16, 0x1234, 4, 0x1235},
                      CodeCase{"slot5_upper_half", 5, 18, 0xC000, 2, 0x30002},
                      CodeCase{"slot7_all_ones", 7, 18, 0xFFFF, 7, 0x3FFFF},
                      CodeCase{"slot6_bits16", 6, 16, 0x8000, 3, 0x8000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Decode, SlotsInAscendingOrderWithTheirChannelMasks) {
  TestRing ring(kRing);
  // Slot 0: one channel; slot 2: 18-bit, two channels; slot 5: four channels.
  Decoder d(0x25, {{0, record(10, 1, 16, false)},
                   {2, record(17, 2, 18, false)},
                   {5, record(34, 4, 16, false)}});
  ASSERT_EQ(d.k, 3);
  d.run(make_frames([](int f, int j) { return 100 * j + f; }, [](int) { return 0; }));

  std::vector<std::uint32_t> want;
  for (int f = 0; f < 64; ++f) {
    want.push_back(data_word(0, 0, static_cast<std::uint32_t>(f)));
    want.push_back(data_word(2, f & 1, static_cast<std::uint32_t>(100 + f) << 2));
    want.push_back(data_word(5, f & 3, static_cast<std::uint32_t>(200 + f)));
  }
  EXPECT_EQ(ring.read(0, 192), want);
  EXPECT_EQ(net::buffer_ptr, 192);
}

TEST(Decode, DecimatedFourChannelSlotTakesEvenFrames) {
  TestRing ring(kRing);
  Decoder d(0x02, {{1, record(10, 4, 16, true)}});
  d.run(make_frames([](int f, int) { return f; }, [](int) { return 0; }));

  ASSERT_EQ(net::buffer_ptr, 32);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(ring.words[i], data_word(1, i & 3, static_cast<std::uint32_t>(2 * i))) << i;
  }
  EXPECT_EQ(ring.words[32], 0xDEADBEEF);  // nothing past the packet
  EXPECT_EQ(net::frame_cnt, 64);
}

TEST(Decode, DecimatedSlotBesideAFullRateOne) {
  TestRing ring(kRing);
  Decoder d(0x03, {{0, record(10, 2, 16, false)}, {1, record(10, 4, 16, true)}});
  d.run(make_frames([](int f, int j) { return 1000 * j + f; }, [](int) { return 0; }));

  std::vector<std::uint32_t> want;
  for (int f = 0; f < 64; ++f) {
    want.push_back(data_word(0, f & 1, static_cast<std::uint32_t>(f)));
    if (f % 2 == 0) want.push_back(data_word(1, (f / 2) & 3, static_cast<std::uint32_t>(1000 + f)));
  }
  EXPECT_EQ(ring.read(0, 96), want);
  EXPECT_EQ(net::buffer_ptr, 96);
}

// A mask bit whose record is empty widens the frame, but the empty slot takes no sample word:
// the next active slot reads word 0.
TEST(Decode, EmptyRecordInTheMaskConsumesNoSampleWord) {
  TestRing ring(kRing);
  Decoder d(0x03, {{1, record(10, 1, 16, false)}});
  ASSERT_EQ(d.k, 2);
  d.run(make_frames([](int, int j) { return 0x100 + j; }, [](int) { return 0; }));
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(ring.words[i], data_word(1, 0, 0x100)) << i;
  }
  EXPECT_EQ(net::buffer_ptr, 64);
}

TEST(Decode, ExternalSyncHighInFrames10To20) {
  TestRing ring(kRing);
  net::ext_sync_state = 0;
  Decoder d(0x01, {{0, record(10, 1, 16, false)}});
  d.run(make_frames([](int f, int) { return f; },
                    [](int f) { return f >= 10 && f <= 20 ? 0x8000 : 0; }));

  std::vector<std::uint32_t> want;
  for (int f = 0; f < 64; ++f) {
    if (f == 10) want.insert(want.end(), {kMarker, 0x20000});
    if (f == 21) want.insert(want.end(), {kMarker, 0x10000});
    want.push_back(data_word(0, 0, static_cast<std::uint32_t>(f)));
  }
  EXPECT_EQ(ring.read(0, 68), want);
  EXPECT_EQ(net::buffer_ptr, 68);
  EXPECT_EQ(net::ext_sync_state, 0);
}

struct FirstLevelCase {
  const char *name;
  int state_before;
  int high_from;  // frames from here on are high (64: none)
  int state_after;
  std::vector<std::uint32_t> markers_at_frame;  // payloads in order, one per change
  int change_frame;
};
void PrintTo(const FirstLevelCase &c, std::ostream *os) {
  *os << c.name;
}

class FirstLevel : public ::testing::TestWithParam<FirstLevelCase> {};

TEST_P(FirstLevel, MarkersOnlyWhereALevelWasSeenBefore) {
  const FirstLevelCase c = GetParam();
  TestRing ring(kRing);
  net::ext_sync_state = c.state_before;
  Decoder d(0x01, {{0, record(10, 1, 16, false)}});
  d.run(make_frames([](int f, int) { return f; },
                    [&](int f) { return f >= c.high_from ? 0x8000 : 0; }));

  std::vector<std::uint32_t> want;
  for (int f = 0; f < 64; ++f) {
    if (f == c.change_frame) {
      for (std::uint32_t p : c.markers_at_frame) {
        want.insert(want.end(), {kMarker, p});
      }
    }
    want.push_back(data_word(0, 0, static_cast<std::uint32_t>(f)));
  }
  EXPECT_EQ(ring.read(0, static_cast<int>(want.size())), want);
  EXPECT_EQ(net::buffer_ptr, static_cast<int>(want.size()));
  EXPECT_EQ(net::ext_sync_state, c.state_after);
}

INSTANTIATE_TEST_SUITE_P(
    Decode, FirstLevel,
    ::testing::Values(FirstLevelCase{"none_seen_high", -1, 0, 0x8000, {}, -1},
                      FirstLevelCase{"none_seen_low", -1, 64, 0, {}, -1},
                      FirstLevelCase{"none_seen_later_change", -1, 5, 0x8000, {0x20000}, 5},
                      FirstLevelCase{"carried_over_high", 0x8000, 0, 0x8000, {}, -1},
                      FirstLevelCase{"carried_over_change", 0x8000, 64, 0, {0x10000}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Decode, SyncRequestsServedByOnePairAtTheNextPacket) {
  TestRing ring(kRing);
  Decoder d(0x01, {{0, record(10, 1, 16, false)}});
  kvda_sync_frame_request();
  kvda_sync_frame_request();
  d.run(make_frames([](int f, int) { return f; }, [](int) { return 0; }));
  d.run(make_frames([](int f, int) { return 64 + f; }, [](int) { return 0; }));

  EXPECT_EQ(ring.words[0], kMarker);
  EXPECT_EQ(ring.words[1], 0u);
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(ring.words[2 + i], data_word(0, 0, i)) << i;
  }
  EXPECT_EQ(net::buffer_ptr, 130);
  EXPECT_EQ(net::sync_mod_0_ch_0.load(), 0);
}

TEST(Decode, SyncMarkerComesBeforeTheFirstFramesExternalSyncMarker) {
  TestRing ring(kRing);
  net::ext_sync_state = 0;
  Decoder d(0x01, {{0, record(10, 1, 16, false)}});
  kvda_sync_frame_request();
  d.run(make_frames([](int f, int) { return f; }, [](int) { return 0x8000; }));
  EXPECT_EQ(ring.read(0, 5),
            (std::vector<std::uint32_t>{kMarker, 0, kMarker, 0x20000, data_word(0, 0, 0)}));
  EXPECT_EQ(net::buffer_ptr, 68);
}

// Both kinds of marker pair across the end of the ring: 0xFFFFFFFF in the last entry, its
// payload in the first, the data continuing after it.
struct WrapCase {
  const char *name;
  int start;  // write index before the packet
  bool sync;
  int state_before;
  int high_from;
  std::uint32_t payload;
  int frames_before_marker;
};
void PrintTo(const WrapCase &c, std::ostream *os) {
  *os << c.name;
}

class Wrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(Wrap, MarkerPairStraddlesTheEnd) {
  const WrapCase c = GetParam();
  TestRing ring(kRing);
  net::buffer_ptr = c.start;
  net::ext_sync_state = c.state_before;
  if (c.sync) kvda_sync_frame_request();
  Decoder d(0x01, {{0, record(10, 1, 16, false)}});
  d.run(make_frames([](int f, int) { return f; },
                    [&](int f) { return f >= c.high_from ? 0x8000 : 0; }));

  for (int f = 0; f < c.frames_before_marker; ++f) {
    EXPECT_EQ(ring.words[c.start + f], data_word(0, 0, f));
  }
  EXPECT_EQ(ring.words[kRing - 1], kMarker);
  EXPECT_EQ(ring.words[0], c.payload);
  const int rest = 64 - c.frames_before_marker;
  for (int i = 0; i < rest; ++i) {
    ASSERT_EQ(ring.words[1 + i], data_word(0, 0, c.frames_before_marker + i)) << i;
  }
  EXPECT_EQ(net::buffer_ptr, 1 + rest);
  EXPECT_EQ(ring.words[1 + rest], 0xDEADBEEF);
}

INSTANTIATE_TEST_SUITE_P(Decode, Wrap,
                         ::testing::Values(WrapCase{"sync", kRing - 1, true, 0, 64, 0, 0},
                                           WrapCase{"external_sync", kRing - 11, false, 0, 10,
                                                    0x20000, 10}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Decode, RingSmallerThanAPacketKeepsTheLastWords) {
  TestRing ring(16);
  net::buffer_ptr = 5;
  Decoder d(0x01, {{0, record(10, 1, 16, false)}});
  d.run(make_frames([](int f, int) { return f; }, [](int) { return 0; }));
  // 64 words from index 5 wrap four times; each entry holds the last word written to it.
  for (int i = 0; i < 16; ++i) {
    const int f = 48 + ((i - 5 + 16) & 15);
    EXPECT_EQ(ring.words[i], data_word(0, 0, f)) << i;
  }
  EXPECT_EQ(net::buffer_ptr, (5 + 64) & 15);
}

TEST(Decode, EmptyTableReadsFramesOfExtensionWordsOnly) {
  TestRing ring(kRing);
  net::ext_sync_state = 0;
  net::V3Table empty{};
  // K = 0: 64 frames of two words each, the first 256 bytes of the body.
  std::vector<std::uint8_t> body(net::kPacketBodyBytes, 0);
  body[2 * 2 * 7] = 0x80;  // frame 7 high
  net::process_packet(body.data(), 0, empty);
  EXPECT_EQ(ring.read(0, 4), (std::vector<std::uint32_t>{kMarker, 0x20000, kMarker, 0x10000}));
  EXPECT_EQ(net::buffer_ptr, 4);
  EXPECT_EQ(net::frame_cnt, 64);
}

TEST(Decode, PublishesIndexFramesAndStatistics) {
  TestRing ring(kRing);
  net::buffer_ptr = 1000;
  net::frame_cnt = 640;
  net::xs.lost_packets = 3;
  net::xs.packets = 9;
  Decoder d(0xFF, {{0, record(10, 1, 16, false)},
                   {1, record(10, 1, 16, false)},
                   {2, record(10, 1, 16, false)},
                   {3, record(10, 1, 16, false)},
                   {4, record(10, 1, 16, false)},
                   {5, record(10, 1, 16, false)},
                   {6, record(10, 1, 16, false)},
                   {7, record(10, 1, 16, false)}});
  d.run(make_frames([](int f, int j) { return f + j; }, [](int) { return 0; }));

  EXPECT_EQ(kvda_get_buffer_ptr(), 1000 + 512);
  EXPECT_EQ(kvda_get_frame_count(), 704);
  kvda_stats_t s{};
  kvda_get_stats(&s);
  EXPECT_EQ(s.packets, 10);
  EXPECT_EQ(s.lost_packets, 3u);
  EXPECT_EQ(ring.words[1000 + 8 * 5 + 3], data_word(3, 0, 8));
}

}  // namespace

// The stand-in for a lost packet is written from the table's stored words; it must leave the
// ring, the index, the frame count, the external-sync state and the statistics exactly as
// decoding an all-zero body would, for any table, level state, pending sync request and
// position (the last start index makes the words wrap).
// The stand-in for a lost packet: what a zero body leaves after the lost-packet marker pair.
TEST(Decode, ZeroPacketLeavesWhatAMarkedZeroBodyLeaves) {
  std::mt19937 rng(99);
  const std::vector<std::uint8_t> zero_body(net::kPacketBodyBytes, 0);
  const int starts[] = {0, 100, kRing - 300};
  for (int iter = 0; iter < 300; ++iter) {
    kvda_slot_t recs[8];
    for (int s = 0; s < 8; ++s) {
      recs[s] = record(rng() % 6 == 0 ? 0 : 10, 1 << (rng() % 6), rng() % 2 == 0 ? 18 : 16,
                       rng() % 3 == 0);
    }
    net::V3Table table{};
    const int k = net::build_table(table, static_cast<std::uint16_t>(rng() & 0xFF), recs);
    const int start = starts[iter % 3];
    const int state = iter % 4 == 3 ? -1 : (rng() % 2 == 0 ? 0 : 0x8000);
    const bool sync = rng() % 2 == 0;

    struct After {
      std::vector<std::uint32_t> words;
      int index, state;
      long long frames;
      std::uint32_t packets;
    };
    auto run = [&](bool zero_packet) {
      TestRing ring(kRing);
      net::buffer_ptr = start;
      net::ext_sync_state = state;
      if (sync) kvda_sync_frame_request();
      if (zero_packet) {
        net::process_zero_packet(table);
      } else {
        net::process_packet(zero_body.data(), k, table,
                            net::LeadMarkers{1, {KVDA_MARKER_LOST_PACKET, 0}});
      }
      return After{ring.words, net::buffer_ptr, net::ext_sync_state,
                   static_cast<long long>(net::frame_cnt),
                   static_cast<std::uint32_t>(net::kvda_stats.packets)};
    };
    const After want = run(false);
    const After got = run(true);
    ASSERT_EQ(got.words, want.words) << "iteration " << iter;
    ASSERT_EQ(got.index, want.index) << "iteration " << iter;
    ASSERT_EQ(got.state, want.state) << "iteration " << iter;
    ASSERT_EQ(got.frames, want.frames) << "iteration " << iter;
    ASSERT_EQ(got.packets, want.packets) << "iteration " << iter;
  }
}
