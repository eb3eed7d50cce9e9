// The version-3 receiver's handling of datagrams, driven with byte fixtures and no socket:
// stream take-up, status packets, late and repeated packets, the gap fill and its bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "network/net_state.h"
#include "network/receiver_v3.h"
#include "unit/v3_test_packets.h"

namespace {

using namespace kvda::test::v3;
namespace net = kvda::net;

constexpr int kRing = 4096;
constexpr int kWordsPerPacket = 8 * 64;  // eight one-channel slots
constexpr std::uint16_t kAllSlots = 0xFF;

// Sample word j of frame f of packet `seq`, distinct across packets, never 0.
Frames frames_of(std::uint64_t seq) {
  return make_frames([&](int f, int j) { return 1 + ((seq * 64 + f) * 8 + j) % 0xFFFF; },
                     [](int) { return 0; });
}

std::vector<std::uint32_t> words_of(const Frames &fr, int slots) {
  std::vector<std::uint32_t> w;
  for (int f = 0; f < 64; ++f) {
    for (int j = 0; j < slots; ++j) {
      w.push_back(data_word(j, 0, fr[f].sample[j]));
    }
  }
  return w;
}

std::vector<std::uint32_t> zero_packet_words(int slots) {
  std::vector<std::uint32_t> w;
  for (int f = 0; f < 64; ++f) {
    for (int j = 0; j < slots; ++j) {
      w.push_back(data_word(j, 0, 0));
    }
  }
  return w;
}

class ReceiverV3 : public ::testing::Test {
 protected:
  TestRing ring{kRing};
  net::V3Stream stream{};
  ReceiveBuffer rb;

  void SetUp() override {
    for (int s = 0; s < 8; ++s) {
      kvdcfg[s] = record(10, 1, 16, false);
    }
  }

  void deliver(const std::vector<std::uint8_t> &datagram) {
    net::handle_datagram_v3(stream, rb.put(datagram));
  }
  void data(std::uint64_t seq, std::uint16_t mask = kAllSlots) {
    deliver(data_packet(seq, mask, frames_of(seq)));
  }
  // A running stream of eight slots whose last packet was `seq`.
  void start_stream(std::uint64_t seq) {
    net_ctl_clear_stats();
    data(seq);
    ASSERT_EQ(net::new_stream.load(), 0);
    ASSERT_EQ(stream.expected, seq + 1);
  }
  kvda_stats_t published() {
    kvda_stats_t s{};
    kvda_get_stats(&s);
    return s;
  }
};

TEST_F(ReceiverV3, ExpectedSequenceAddsOnePacket) {
  start_stream(100);
  data(101);
  EXPECT_EQ(net::buffer_ptr, 2 * kWordsPerPacket);
  EXPECT_EQ(net::frame_cnt, 128);
  EXPECT_EQ(ring.read(kWordsPerPacket, kWordsPerPacket), words_of(frames_of(101), 8));
  const kvda_stats_t s = published();
  EXPECT_EQ(s.packets, 2);
  EXPECT_EQ(s.lost_packets, 0u);
  EXPECT_EQ(s.out_of_order, 0u);
}

TEST_F(ReceiverV3, GapOfThreeBecomesThreeZeroPackets) {
  start_stream(100);
  data(104);
  EXPECT_EQ(stream.expected, 105u);
  EXPECT_EQ(net::frame_cnt, 64 + 256);
  EXPECT_EQ(net::buffer_ptr, 5 * kWordsPerPacket);
  const std::vector<std::uint32_t> zeros = zero_packet_words(8);
  for (int z = 0; z < 3; ++z) {
    EXPECT_EQ(ring.read((1 + z) * kWordsPerPacket, kWordsPerPacket), zeros) << "zero packet " << z;
  }
  EXPECT_EQ(ring.read(4 * kWordsPerPacket, kWordsPerPacket), words_of(frames_of(104), 8));
  const kvda_stats_t s = published();
  EXPECT_EQ(s.lost_packets, 3u);
  EXPECT_EQ(s.packets, 1 + 4);
}

struct LateCase {
  const char *name;
  std::uint64_t seq;
};
void PrintTo(const LateCase &c, std::ostream *os) {
  *os << c.name;
}

class Late : public ReceiverV3, public ::testing::WithParamInterface<LateCase> {};

TEST_P(Late, DroppedAndCountedWithNothingWritten) {
  start_stream(100);
  const std::vector<std::uint32_t> before = ring.words;
  data(GetParam().seq);
  EXPECT_EQ(ring.words, before);
  EXPECT_EQ(net::buffer_ptr, kWordsPerPacket);
  EXPECT_EQ(net::frame_cnt, 64);
  EXPECT_EQ(stream.expected, 101u);
  EXPECT_EQ(net::xs.out_of_order, 1u);
  EXPECT_EQ(published().out_of_order, 0u);  // not published by itself
  data(101);
  EXPECT_EQ(published().out_of_order, 1u);
  EXPECT_EQ(published().lost_packets, 0u);
}

INSTANTIATE_TEST_SUITE_P(ReceiverV3, Late,
                         ::testing::Values(LateCase{"repeated", 100}, LateCase{"late", 42},
                                           LateCase{"first_of_all", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiverV3, PendingStreamTakenUpByAStatusPacket) {
  kvdcfg[0] = record(10, 1, 16, false);
  kvdcfg[2] = record(17, 2, 18, false);
  net::xs.lost_packets = 9;  // left from the previous stream
  net_ctl_clear_stats();
  deliver(status_packet(7, 0x05, {5, 6, 7, 8}));

  EXPECT_EQ(net::new_stream.load(), 0);
  EXPECT_EQ(stream.K, 2);
  EXPECT_EQ(stream.table.lanes, 2);
  EXPECT_EQ(stream.table.slot[0], 0);
  EXPECT_EQ(stream.table.slot[1], 2);
  EXPECT_EQ(stream.expected, 7u);
  EXPECT_EQ(net::xs.status1, 5u);
  EXPECT_EQ(net::xs.status2, 6u);
  EXPECT_EQ(net::xs.status3, 7u);
  EXPECT_EQ(net::xs.status4, 8u);
  EXPECT_EQ(net::xs.lost_packets, 0u);
  EXPECT_EQ(net::buffer_ptr, 0);  // nothing published yet
  EXPECT_EQ(net::frame_cnt, 0);

  const Frames fr = frames_of(7);
  deliver(data_packet(7, 0x05, fr));
  EXPECT_EQ(net::buffer_ptr, 128);
  EXPECT_EQ(ring.words[0], data_word(0, 0, fr[0].sample[0]));
  EXPECT_EQ(ring.words[1], data_word(2, 0, static_cast<std::uint32_t>(fr[0].sample[1]) << 2));
  const kvda_stats_t s = published();
  EXPECT_EQ(s.packets, 1);
  EXPECT_EQ(s.lost_packets, 0u);
  EXPECT_EQ(s.status1, 5u);
  EXPECT_EQ(s.status4, 8u);
}

struct IgnoredCase {
  const char *name;
  bool status;
  std::uint64_t seq;
  std::uint16_t mask;
};
void PrintTo(const IgnoredCase &c, std::ostream *os) {
  *os << c.name;
}

class PendingIgnores : public ReceiverV3, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(PendingIgnores, DatagramThatCannotStartAStream) {
  const IgnoredCase c = GetParam();
  net::xs.packets = 4;
  net::xs.status1 = 11;
  net_ctl_clear_stats();
  if (c.status) {
    deliver(status_packet(c.seq, c.mask, {1, 2, 3, 4}));
  } else {
    data(c.seq, c.mask);
  }
  EXPECT_EQ(net::new_stream.load(), 1);
  EXPECT_EQ(net::xs.packets, 4);
  EXPECT_EQ(net::xs.status1, 11u);
  EXPECT_EQ(net::buffer_ptr, 0);
  EXPECT_EQ(net::frame_cnt, 0);

  data(3);  // a proper first packet still takes the stream up
  EXPECT_EQ(net::new_stream.load(), 0);
  EXPECT_EQ(stream.expected, 4u);
  EXPECT_EQ(published().packets, 1);
}

INSTANTIATE_TEST_SUITE_P(
    ReceiverV3, PendingIgnores,
    ::testing::Values(IgnoredCase{"empty_mask", false, 1, 0x00},
                      IgnoredCase{"empty_mask_status", true, 1, 0x00},
                      IgnoredCase{"sequence_2_pow_32", false, 1ull << 32, kAllSlots},
                      IgnoredCase{"status_sequence_2_pow_32", true, 1ull << 32, kAllSlots},
                      IgnoredCase{"sequence_near_2_pow_64", false, ~0ull, kAllSlots}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiverV3, NewStreamTakesUpItsOwnMask) {
  start_stream(100);
  net_ctl_clear_stats();
  data(0, 0x01);  // below the old expected sequence, but a new stream begins anew
  EXPECT_EQ(stream.K, 1);
  EXPECT_EQ(stream.expected, 1u);
  EXPECT_EQ(net::buffer_ptr, kWordsPerPacket + 64);
  EXPECT_EQ(published().packets, 1);
}

TEST_F(ReceiverV3, StatusPacketWhileRunningAddsToTheCounters) {
  start_stream(100);
  deliver(status_packet(500, 0x01, {1, 2, 3, 4}));  // its slot bits change nothing
  deliver(status_packet(501, 0x00, {10, 20, 30, 40}));
  EXPECT_EQ(stream.K, 8);
  EXPECT_EQ(stream.expected, 101u);
  EXPECT_EQ(net::buffer_ptr, kWordsPerPacket);
  EXPECT_EQ(published().status1, 0u);  // shown with the next data packet

  data(101);
  const kvda_stats_t s = published();
  EXPECT_EQ(s.status1, 11u);
  EXPECT_EQ(s.status2, 22u);
  EXPECT_EQ(s.status3, 33u);
  EXPECT_EQ(s.status4, 44u);
  EXPECT_EQ(s.packets, 2);
}

TEST_F(ReceiverV3, ZeroPacketReadsLowAfterAHighLevel) {
  net_ctl_clear_stats();
  const Frames high = make_frames([](int f, int) { return 1 + f; }, [](int) { return 0x8000; });
  deliver(data_packet(0, 0x01, high));  // first level seen: no marker
  deliver(data_packet(2, 0x01, high));  // one lost packet before it

  std::vector<std::uint32_t> want;
  for (int f = 0; f < 64; ++f) {
    want.push_back(data_word(0, 0, 1 + f));
  }
  want.insert(want.end(), {kMarker, 0x10000});
  for (int f = 0; f < 64; ++f) {
    want.push_back(data_word(0, 0, 0));
  }
  want.insert(want.end(), {kMarker, 0x20000});
  for (int f = 0; f < 64; ++f) {
    want.push_back(data_word(0, 0, 1 + f));
  }
  EXPECT_EQ(ring.read(0, static_cast<int>(want.size())), want);
  EXPECT_EQ(net::buffer_ptr, static_cast<int>(want.size()));
  EXPECT_EQ(net::frame_cnt, 3 * 64);
}

TEST_F(ReceiverV3, SyncRequestServedByTheFirstZeroPacket) {
  start_stream(100);
  kvda_sync_frame_request();
  data(102);
  EXPECT_EQ(ring.words[kWordsPerPacket], kMarker);
  EXPECT_EQ(ring.words[kWordsPerPacket + 1], 0u);
  EXPECT_EQ(ring.read(kWordsPerPacket + 2, kWordsPerPacket), zero_packet_words(8));
  EXPECT_EQ(ring.read(2 * kWordsPerPacket + 2, kWordsPerPacket), words_of(frames_of(102), 8));
}

TEST_F(ReceiverV3, ShortDatagramDecodedWithTheBytesLeftBehind) {
  start_stream(100);
  std::vector<std::uint8_t> header_only = data_packet(101, kAllSlots, frames_of(999));
  header_only.resize(10);
  deliver(header_only);
  // The body is still that of packet 100.
  EXPECT_EQ(ring.read(kWordsPerPacket, kWordsPerPacket), words_of(frames_of(100), 8));
  EXPECT_EQ(stream.expected, 102u);
  EXPECT_EQ(net::frame_cnt, 128);
}

// A gap is filled with at most one ring's worth of zero packets (here 4096 / 512 = 8), the
// whole gap counted as lost; `packets` and the frame count cover the packets written, so the
// frame count stays 64 per packet in the ring and the write index matches it.
struct GapCase {
  const char *name;
  std::uint64_t gap;
  std::uint64_t zero_packets;
};
void PrintTo(const GapCase &c, std::ostream *os) {
  *os << c.name;
}

class GapFill : public ReceiverV3, public ::testing::WithParamInterface<GapCase> {};

TEST_P(GapFill, BoundedToOneRingOfZeroPackets) {
  const GapCase c = GetParam();
  ASSERT_EQ(net::zero_fill_limit(stream.table), 1u);  // empty table: nothing to show
  start_stream(5);
  ASSERT_EQ(net::zero_fill_limit(stream.table), 8u);
  const std::uint64_t seq = 6 + c.gap;
  data(seq);

  const std::uint64_t written = 1 + c.zero_packets + 1;
  EXPECT_EQ(stream.expected, seq + 1);
  EXPECT_EQ(net::xs.lost_packets, static_cast<std::uint32_t>(c.gap));
  EXPECT_EQ(net::xs.packets, static_cast<long>(written));
  EXPECT_EQ(net::frame_cnt, static_cast<net::frame_count_t>(64 * written));
  EXPECT_EQ(net::buffer_ptr, static_cast<int>((written * kWordsPerPacket) & (kRing - 1)));
  // Ending at the write index: the packet, and before it zero packets all round the ring.
  const int end = net::buffer_ptr;
  EXPECT_EQ(ring.read(end - kWordsPerPacket, kWordsPerPacket), words_of(frames_of(seq), 8));
  const int zeros = static_cast<int>(std::min<std::uint64_t>(c.zero_packets, 7));
  for (int z = 1; z <= zeros; ++z) {
    EXPECT_EQ(ring.read(end - (z + 1) * kWordsPerPacket, kWordsPerPacket), zero_packet_words(8));
  }
}

INSTANTIATE_TEST_SUITE_P(ReceiverV3, GapFill,
                         ::testing::Values(GapCase{"below_the_bound", 7, 7},
                                           GapCase{"at_the_bound", 8, 8},
                                           GapCase{"above_the_bound", 9, 8},
                                           GapCase{"two_pow_40", 1ull << 40, 8},
                                           GapCase{"rack_streaming_before", 123456789, 8},
                                           GapCase{"near_two_pow_64", ~0ull - 6, 8}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiverV3, GapBeforeTheFirstStreamUsesTheEmptyTable) {
  // No stream taken up yet: expected 0, no slots; a late-joining rack's packet leaves one zero
  // packet (external-sync words only) and itself.
  deliver(data_packet(1000000, kAllSlots, Frames{}));
  EXPECT_EQ(net::xs.lost_packets, 1000000u);
  EXPECT_EQ(net::xs.packets, 2);
  EXPECT_EQ(net::frame_cnt, 128);
  EXPECT_EQ(net::buffer_ptr, 0);
}

}  // namespace
