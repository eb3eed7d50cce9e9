// The version-3 receiver's handling of datagrams, driven with byte fixtures and no socket:
// stream take-up, status packets, late and repeated packets, short and long datagrams, the gap
// fill with its loss markers and its bound, stray sequence numbers, counters that saturate.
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
constexpr int kWordsPerPacket = 8 * 64;          // eight one-channel slots
constexpr int kZeroWords = kWordsPerPacket + 2;  // a zero packet: its marker pair and the words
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

// A zero packet's words: the lost-packet marker pair, then code 0 for every slot and frame.
std::vector<std::uint32_t> zero_packet_words(int slots) {
  std::vector<std::uint32_t> w{kMarker, KVDA_MARKER_LOST_PACKET};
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
    net::handle_datagram_v3(stream, rb.put(datagram), static_cast<int>(datagram.size()));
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
  EXPECT_EQ(net::buffer_ptr, 2 * kWordsPerPacket + 3 * kZeroWords);
  const std::vector<std::uint32_t> zeros = zero_packet_words(8);
  for (int z = 0; z < 3; ++z) {
    EXPECT_EQ(ring.read(kWordsPerPacket + z * kZeroWords, kZeroWords), zeros)
        << "zero packet " << z;
  }
  EXPECT_EQ(ring.read(kWordsPerPacket + 3 * kZeroWords, kWordsPerPacket),
            words_of(frames_of(104), 8));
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
  want.insert(want.end(), {kMarker, KVDA_MARKER_LOST_PACKET, kMarker, 0x10000});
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

TEST_F(ReceiverV3, SyncRequestServedByTheFirstZeroPacketAfterItsLossMarker) {
  start_stream(100);
  kvda_sync_frame_request();
  data(102);
  std::vector<std::uint32_t> want{kMarker, KVDA_MARKER_LOST_PACKET, kMarker, KVDA_MARKER_SYNC};
  const std::vector<std::uint32_t> zeros = zero_packet_words(8);
  want.insert(want.end(), zeros.begin() + 2, zeros.end());
  EXPECT_EQ(ring.read(kWordsPerPacket, kZeroWords + 2), want);
  EXPECT_EQ(ring.read(kWordsPerPacket + kZeroWords + 2, kWordsPerPacket),
            words_of(frames_of(102), 8));
}

// A datagram too short for the stream's layout is not decoded over the bytes that lie beyond it
// in the receive buffer: with a sequence number it stands for a lost packet (a zero packet with
// its marker, counted in lost_packets); without one it is dropped and counted in out_of_order,
// and the gap it leaves is filled when the next packet comes. A longer one is decoded with the
// layout and its tail ignored.
struct LengthCase {
  const char *name;
  std::size_t length;  // of packet 101's datagram (a whole one is 10 + 128 * 10 = 1290 bytes)
  bool decoded;        // its samples are in the ring
  bool stand_in;       // a zero packet stands in for it
};
void PrintTo(const LengthCase &c, std::ostream *os) {
  *os << c.name;
}

class DatagramLength : public ReceiverV3, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(DatagramLength, DecodedOnlyWhenItHoldsTheLayout) {
  const LengthCase c = GetParam();
  start_stream(100);
  // What lies beyond a short datagram: a whole packet of other samples.
  rb.put(data_packet(999, kAllSlots, frames_of(999)));
  std::vector<std::uint8_t> d = data_packet(101, kAllSlots, frames_of(101));
  d.resize(c.length, 0xA5);
  deliver(d);
  data(102);

  std::vector<std::uint32_t> want = words_of(frames_of(100), 8);
  std::vector<std::uint32_t> middle;
  if (c.decoded) middle = words_of(frames_of(101), 8);
  if (c.stand_in) middle = zero_packet_words(8);
  const std::vector<std::uint32_t> last = words_of(frames_of(102), 8);
  // Dropped without a sequence number: the next packet's gap brings the stand-in.
  if (!c.decoded && !c.stand_in) middle = zero_packet_words(8);
  want.insert(want.end(), middle.begin(), middle.end());
  want.insert(want.end(), last.begin(), last.end());
  EXPECT_EQ(net::buffer_ptr, static_cast<int>(want.size()));
  EXPECT_EQ(ring.read(0, static_cast<int>(want.size())), want);
  EXPECT_EQ(net::frame_cnt, 3 * 64);
  const kvda_stats_t s = published();
  EXPECT_EQ(s.packets, 3);
  EXPECT_EQ(s.lost_packets, c.decoded ? 0u : 1u);
  EXPECT_EQ(s.out_of_order, !c.decoded && !c.stand_in ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(ReceiverV3, DatagramLength,
                         ::testing::Values(LengthCase{"empty", 0, false, false},
                                           LengthCase{"nine_bytes", 9, false, false},
                                           LengthCase{"header_only", 10, false, true},
                                           LengthCase{"eleven_bytes", 11, false, true},
                                           LengthCase{"twenty_frames", 10 + 20 * 20, false, true},
                                           LengthCase{"one_byte_short", 1289, false, true},
                                           LengthCase{"exact", 1290, true, false},
                                           LengthCase{"padded", 1296, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiverV3, ShortStatusPacketIsDroppedAndAShortFirstPacketTakesUpTheStream) {
  std::vector<std::uint8_t> first = data_packet(7, 0x05, frames_of(7));
  first.resize(100);
  net_ctl_clear_stats();
  std::vector<std::uint8_t> st = status_packet(7, 0x05, {1, 2, 3, 4});
  st.resize(17);
  deliver(st);  // too short to tell its counters: cannot start the stream
  EXPECT_EQ(net::new_stream.load(), 1);
  deliver(first);
  EXPECT_EQ(net::new_stream.load(), 0);
  EXPECT_EQ(stream.K, 2);
  EXPECT_EQ(stream.expected, 8u);
  std::vector<std::uint32_t> want{kMarker, KVDA_MARKER_LOST_PACKET};
  for (int f = 0; f < 64; ++f) {
    want.push_back(data_word(0, 0, 0));
    want.push_back(data_word(2, 0, 0));
  }
  EXPECT_EQ(ring.read(0, net::buffer_ptr), want);
  deliver(st);  // while running: dropped too
  EXPECT_EQ(net::xs.status1, 0u);
  EXPECT_EQ(net::xs.out_of_order, 1u);
  EXPECT_EQ(net::xs.lost_packets, 1u);
}

// A packet whose every code is 0 is the rack's data; the stand-in for the lost packet after it
// is told apart by its marker pair, which sits exactly where the fill begins.
TEST_F(ReceiverV3, LostPacketAfterAllZeroPacketsIsMarkedWhereTheFillIs) {
  start_stream(100);
  const Frames zeros = make_frames([](int, int) { return 0; }, [](int) { return 0; });
  deliver(data_packet(101, kAllSlots, zeros));
  deliver(data_packet(102, kAllSlots, zeros));
  data(104);
  std::vector<std::uint32_t> code0 = zero_packet_words(8);
  code0.erase(code0.begin(), code0.begin() + 2);
  EXPECT_EQ(ring.read(kWordsPerPacket, kWordsPerPacket), code0);
  EXPECT_EQ(ring.read(2 * kWordsPerPacket, kWordsPerPacket), code0);
  EXPECT_EQ(ring.read(3 * kWordsPerPacket, kZeroWords), zero_packet_words(8));
  EXPECT_EQ(ring.read(3 * kWordsPerPacket + kZeroWords, kWordsPerPacket),
            words_of(frames_of(104), 8));
  std::size_t markers = 0;
  for (int i = 0; i < net::buffer_ptr; ++i) {
    markers += ring.words[static_cast<std::size_t>(i)] == kMarker ? 1 : 0;
  }
  EXPECT_EQ(markers, 1u);
  EXPECT_EQ(published().lost_packets, 1u);
}

// A gap of up to one ring's worth of packets (here 4096 / 512 = 8) is filled with zero
// packets, each with its marker pair, and counted whole.
TEST_F(ReceiverV3, GapUpToTheBoundIsFilled) {
  ASSERT_EQ(net::zero_fill_limit(stream.table), 1u);  // empty table: nothing to show
  start_stream(5);
  ASSERT_EQ(net::zero_fill_limit(stream.table), 8u);
  data(6 + 8);
  EXPECT_EQ(stream.expected, 15u);
  EXPECT_EQ(net::xs.lost_packets, 8u);
  EXPECT_EQ(net::xs.packets, 10);
  EXPECT_EQ(net::frame_cnt, 64 * 10);
  EXPECT_EQ(net::buffer_ptr, (2 * kWordsPerPacket + 8 * kZeroWords) & (kRing - 1));
  const int end = net::buffer_ptr;
  EXPECT_EQ(ring.read(end - kWordsPerPacket, kWordsPerPacket), words_of(frames_of(14), 8));
  for (int z = 1; z <= 6; ++z) {  // those the ring still holds whole
    EXPECT_EQ(ring.read(end - kWordsPerPacket - z * kZeroWords, kZeroWords), zero_packet_words(8));
  }
}

// A data packet further ahead than the bound is held back until the next one: when the stream
// goes on at the expected sequence it was a stray, dropped and counted in out_of_order, and the
// stream loses nothing.
class StrayAhead : public ReceiverV3, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(StrayAhead, CostsTheStreamNothing) {
  start_stream(5);
  data(6);
  data(GetParam());
  EXPECT_EQ(net::buffer_ptr, 2 * kWordsPerPacket);  // held, nothing written
  data(7);
  data(8);
  std::vector<std::uint32_t> want;
  for (std::uint64_t seq = 5; seq <= 8; ++seq) {
    const std::vector<std::uint32_t> w = words_of(frames_of(seq), 8);
    want.insert(want.end(), w.begin(), w.end());
  }
  EXPECT_EQ(ring.read(0, net::buffer_ptr), want);
  EXPECT_EQ(stream.expected, 9u);
  EXPECT_EQ(net::frame_cnt, 4 * 64);
  const kvda_stats_t s = published();
  EXPECT_EQ(s.lost_packets, 0u);
  EXPECT_EQ(s.out_of_order, 1u);
  EXPECT_EQ(s.packets, 4);
}

INSTANTIATE_TEST_SUITE_P(ReceiverV3, StrayAhead,
                         ::testing::Values(7 + 9, 123456789, 1ull << 40, ~0ull - 1, ~0ull));

// A far jump that its successor confirms is the rack's: taken without a fill, after a
// GAP_UNKNOWN pair, and counted whole in lost_packets, which stops at its largest value.
struct JumpCase {
  const char *name;
  std::uint64_t to;
  std::uint32_t lost;
};
void PrintTo(const JumpCase &c, std::ostream *os) {
  *os << c.name;
}

class FarJump : public ReceiverV3, public ::testing::WithParamInterface<JumpCase> {};

TEST_P(FarJump, TakenAfterAGapUnknownPair) {
  const JumpCase c = GetParam();
  start_stream(5);
  data(c.to);
  data(c.to + 1);
  std::vector<std::uint32_t> want = words_of(frames_of(5), 8);
  want.insert(want.end(), {kMarker, KVDA_MARKER_GAP_UNKNOWN});
  for (std::uint64_t seq = c.to; seq <= c.to + 1; ++seq) {
    const std::vector<std::uint32_t> w = words_of(frames_of(seq), 8);
    want.insert(want.end(), w.begin(), w.end());
  }
  EXPECT_EQ(ring.read(0, net::buffer_ptr), want);
  EXPECT_EQ(stream.expected, c.to + 2);
  EXPECT_EQ(net::frame_cnt, 3 * 64);
  const kvda_stats_t s = published();
  EXPECT_EQ(s.lost_packets, c.lost);
  EXPECT_EQ(s.out_of_order, 0u);
}

INSTANTIATE_TEST_SUITE_P(ReceiverV3, FarJump,
                         ::testing::Values(JumpCase{"above_the_bound", 6 + 9, 9},
                                           JumpCase{"two_pow_33", (1ull << 33) + 6, 0xFFFFFFFFu},
                                           JumpCase{"near_two_pow_64", ~0ull - 2, 0xFFFFFFFFu}),
                         [](const auto &info) { return std::string(info.param.name); });

// When the expected sequence is not the rack's (here two strays in a row moved it far ahead),
// every real packet is late: after a run of them the stream is taken up again at the rack's
// sequence, after a GAP_UNKNOWN pair, the packets dropped on the way counted in out_of_order.
TEST_F(ReceiverV3, RunOfLatePacketsTakesTheRacksSequenceUpAgain) {
  start_stream(5);
  data(100000);
  data(100001);
  const int before = net::buffer_ptr;
  for (std::uint64_t seq = 6; seq < 6 + net::kLateRunRetake - 1; ++seq) {
    data(seq);
  }
  EXPECT_EQ(net::buffer_ptr, before);
  EXPECT_EQ(net::xs.out_of_order, static_cast<std::uint32_t>(net::kLateRunRetake - 1));
  const std::uint64_t retaken = 6 + net::kLateRunRetake - 1;
  data(retaken);
  data(retaken + 1);
  std::vector<std::uint32_t> want{kMarker, KVDA_MARKER_GAP_UNKNOWN};
  for (std::uint64_t seq = retaken; seq <= retaken + 1; ++seq) {
    const std::vector<std::uint32_t> w = words_of(frames_of(seq), 8);
    want.insert(want.end(), w.begin(), w.end());
  }
  EXPECT_EQ(ring.read(before, net::buffer_ptr - before), want);
  EXPECT_EQ(stream.expected, retaken + 2);
  EXPECT_EQ(published().out_of_order, static_cast<std::uint32_t>(net::kLateRunRetake - 1));
}

// Late packets among packets in order (repeats, reordering) never add up to a run.
TEST_F(ReceiverV3, LatePacketsAmongPacketsInOrderAreOnlyDropped) {
  start_stream(5);
  for (std::uint64_t seq = 6; seq < 6 + 3 * net::kLateRunRetake; ++seq) {
    data(seq);
    data(seq);      // repeated
    data(seq - 1);  // and one older
  }
  EXPECT_EQ(stream.expected, 6 + 3 * net::kLateRunRetake);
  EXPECT_EQ(net::xs.out_of_order, static_cast<std::uint32_t>(2 * 3 * net::kLateRunRetake));
  EXPECT_EQ(net::buffer_ptr, (1 + 3 * net::kLateRunRetake) * kWordsPerPacket % kRing);
}

TEST_F(ReceiverV3, CountersStopAtTheirLargestValue) {
  start_stream(5);
  net::xs.lost_packets = 0xFFFFFFFFu - 1;
  net::xs.out_of_order = 0xFFFFFFFFu;
  data(6 + 3);
  data(2);
  deliver(status_packet(0, 0, {0xFFFF, 0, 0, 0}));
  net::xs.status1 = 0xFFFFFFF0u;
  deliver(status_packet(0, 0, {0xFFFF, 0, 0, 0}));
  data(10);
  const kvda_stats_t s = published();
  EXPECT_EQ(s.lost_packets, 0xFFFFFFFFu);
  EXPECT_EQ(s.out_of_order, 0xFFFFFFFFu);
  EXPECT_EQ(s.status1, 0xFFFFFFFFu);
}

TEST_F(ReceiverV3, GapBeforeTheFirstStreamUsesTheEmptyTable) {
  // No stream taken up yet: expected 0, no slots; a late-joining rack's packets are held, then
  // taken as a jump after a GAP_UNKNOWN pair (external-sync words only, here all low).
  deliver(data_packet(1000000, kAllSlots, Frames{}));
  EXPECT_EQ(net::frame_cnt, 0);
  deliver(data_packet(1000001, kAllSlots, Frames{}));
  EXPECT_EQ(net::xs.lost_packets, 1000000u);
  EXPECT_EQ(net::xs.packets, 2);
  EXPECT_EQ(net::frame_cnt, 128);
  EXPECT_EQ(ring.read(0, net::buffer_ptr),
            (std::vector<std::uint32_t>{kMarker, KVDA_MARKER_GAP_UNKNOWN}));
}

}  // namespace
