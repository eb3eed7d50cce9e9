// The version-3 stream of the simulated rack, received by the test: sequence numbers, slot
// mask, frame layout, channel order, decimation, 18-bit extension bits, external sync, status
// packets, packet faults, stopping, and signals that convert back through the calibration.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>

#include "stream_client.h"

namespace kvda::sim {
namespace {

using simtest::parse_v3;
using simtest::regs;
using simtest::V3Packet;

// Steers the rack through the control client and checks the version-3 datagrams that come back. A
// test puts in place the registers, slot mask, signals or faults it needs, calls run, collects a
// fixed number of datagrams and reads them with parse_v3. Expected values come from the frame
// index f, or from seq * 64 + f where the position in the whole stream counts. A test that changes
// the setup and runs again calls halt in between, which drains old packets; sequence numbers then
// start over.
class StreamV3Test : public simtest::StreamTest {};

std::vector<uint64_t> sequences(const std::vector<std::vector<uint8_t>> &d) {
  std::vector<uint64_t> out;
  for (const auto &x : d) {
    V3Packet p;
    // Status packets are left out because they carry the number of the data packet that follows
    // and would look like duplicates.
    if (parse_v3(x, &p) && !p.status) out.push_back(p.seq);
  }
  return out;
}

TEST_F(StreamV3Test, NumberedPacketsFromTheRackAddress) {
  run(192);
  std::vector<uint8_t> d;
  sockaddr_in from{};
  ASSERT_TRUE(rx.receive(&d, 3000, &from));
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  EXPECT_EQ(std::string(ip), address()) << "sent from the rack's own address";
  std::vector<std::vector<uint8_t>> rest = datagrams(40);
  // The first datagram was taken alone to learn its sender; it goes back to the front so that the
  // index equals the sequence number.
  rest.insert(rest.begin(), d);
  ASSERT_EQ(rest.size(), 41u);
  for (size_t i = 0; i < rest.size(); ++i) {
    V3Packet p;
    ASSERT_TRUE(parse_v3(rest[i], &p));
    EXPECT_FALSE(p.status);
    EXPECT_EQ(p.seq, i);
    EXPECT_EQ(p.mask, 0x0F) << "all occupied slots without a rack configuration";
    EXPECT_EQ(p.size, 10u + 128u * (4 + 2));
  }
  EXPECT_GE(rack().counters().packets_sent, 41u);
  EXPECT_TRUE(rack().counters().running);
}

TEST_F(StreamV3Test, RackConfigurationChoosesTheSlots) {
  // The slot mask is part of the command: 0x0A selects slots 1 and 3, so each frame has two slot
  // words and two extension words.
  ASSERT_EQ(client.write(0x40000 + 0x0A, {}).status, 0);
  run(192);
  auto d = datagrams(3);
  ASSERT_EQ(d.size(), 3u);
  V3Packet p;
  ASSERT_TRUE(parse_v3(d[0], &p));
  EXPECT_EQ(p.mask, 0x0A);
  EXPECT_EQ(p.size, 10u + 128u * (2 + 2));
}

TEST_F(StreamV3Test, AStreamMaskFaultOverridesTheConfiguration) {
  ASSERT_EQ(client.write(0x40000 + 0x0F, {}).status, 0);
  // The configured mask has four slots and the fault three, so both the mask and the packet size
  // tell which one won.
  rack().faults([](Faults &f) { f.stream_mask = 0x07; });
  run(192);
  auto d = datagrams(3);
  ASSERT_EQ(d.size(), 3u);
  V3Packet p;
  ASSERT_TRUE(parse_v3(d[0], &p));
  EXPECT_EQ(p.mask, 0x07);
  EXPECT_EQ(p.size, 10u + 128u * (3 + 2));
}

TEST_F(StreamV3Test, FrameCarriesChannelFModN) {
  for (int c = 0; c < 32; ++c)
    set_code(0, c, 1000 + 100 * c);
  for (int c = 0; c < 4; ++c)
    set_code(3, c, 20000 + 7 * c);
  run(192);
  auto d = datagrams(4);
  ASSERT_EQ(d.size(), 4u);
  for (const auto &x : d) {
    V3Packet p;
    ASSERT_TRUE(parse_v3(x, &p));
    for (int f = 0; f < 64; ++f) {
      // The frame index within the packet is enough here because 16 and 4 divide 64, so each
      // packet starts at channel 0 again. With a count that doesn't divide 64, seq * 64 + f would
      // be needed.
      EXPECT_EQ(p.sample(f, 0), 1000 + 100 * (f % 16)) << "model 10a, 16 channels, frame " << f;
      EXPECT_EQ(p.sample(f, 3), 20000 + 7 * (f % 4)) << "model 34, frame " << f;
    }
  }
  halt(192);
  // Four active channels on slot 0: its words cycle through channels 0 to 3.
  std::vector<uint16_t> words(32);
  // The block starts at channel 3, yet frame 0 is expected to carry channel 0. The other blocks
  // built in these tests use the same offset of 3.
  for (int i = 0; i < 32; ++i)
    words[i] = static_cast<uint16_t>((3 + i) % 4);
  ASSERT_EQ(client.write(66, regs(0, words)).status, 0);
  run(192);
  d = datagrams(2);
  ASSERT_EQ(d.size(), 2u);
  V3Packet p;
  ASSERT_TRUE(parse_v3(d[1], &p));
  for (int f = 0; f < 64; ++f)
    EXPECT_EQ(p.sample(f, 0), 1000 + 100 * (f % 4));
}

TEST_F(StreamV3Test, DecimatedSlotSamplesEverySecondFrame) {
  for (int c = 0; c < 16; ++c)
    set_code(0, c, 3000 + 10 * c);
  for (int c = 0; c < 4; ++c)
    set_code(3, c, 9000 + c);
  // Bit 0 of the decimation word selects slot 0; slot 3 stays at full rate for comparison.
  run(48, 0x01);
  auto d = datagrams(3);
  ASSERT_EQ(d.size(), 3u);
  for (const auto &x : d) {
    V3Packet p;
    ASSERT_TRUE(parse_v3(x, &p));
    ASSERT_EQ(p.mask, 0x0F) << "a decimated slot still has a word in every frame";
    for (int f = 0; f < 64; f += 2) {
      // The slot moves on one channel per two frames: frame 34 gives 17 % 16 = 1 and code 3010. A
      // packet covers 32 such steps, twice the 16 channels, so each one starts at channel 0.
      EXPECT_EQ(p.sample(f, 0), 3000 + 10 * ((f / 2) % 16)) << "frame " << f;
      EXPECT_EQ(p.sample(f + 1, 0), p.sample(f, 0)) << "held over the odd frame";
      EXPECT_EQ(p.sample(f, 3), 9000 + f % 4);
      EXPECT_EQ(p.sample(f + 1, 3), 9000 + (f + 1) % 4);
    }
  }
}

TEST_F(StreamV3Test, EighteenBitCodesSpillIntoTheExtensionBits) {
  // The step 0x101 changes the low two bits from channel to channel, so a lost or misplaced
  // extension bit can't go unnoticed.
  for (int c = 0; c < 16; ++c)
    set_code(1, c, 0x12345 + 0x101 * c);  // low bits 1, 2, 3, 0 ...
  run(96);
  auto d = datagrams(2);
  ASSERT_EQ(d.size(), 2u);
  V3Packet p;
  ASSERT_TRUE(parse_v3(d[1], &p));
  for (int f = 0; f < 64; ++f) {
    const uint32_t x = p.ext(f);
    // Slot 1 has its extension bits at 4 * 1 = 4. Channel 0 with code 0x12345 sends 0x48D1 in the
    // slot word and 1 here, and 0x48D1 << 2 | 1 gives the code back.
    const uint32_t code = static_cast<uint32_t>(p.sample(f, 1)) << 2 | ((x >> 4) & 3);
    EXPECT_EQ(code, 0x12345u + 0x101u * (f % 16)) << "frame " << f;
    EXPECT_EQ((x >> 6) & 1, 0u) << "third extension bit of the 18-bit slot";
    EXPECT_EQ(x & 0x7, 0u) << "16-bit slot 0 has no extension bits";
    EXPECT_EQ((x >> 8) & 0x7, 0u);
    EXPECT_EQ((x >> 12) & 0x7, 0u);
    // Bit 15 is the top bit of slot 3's group of four; the check above covers just the lower three
    // bits of that group.
    EXPECT_EQ(x & 0x8000, 0u) << "external sync low";
  }
}

TEST_F(StreamV3Test, ExternalSyncWindowAndPeriod) {
  rack().faults([](Faults &f) {
    f.ext_sync_from = 10;
    // The end is exclusive: frames 10 to 20 are high, 11 in all. The check uses the second packet,
    // which shows that the window counts frames within a packet, not from the start of the stream.
    f.ext_sync_to = 21;
  });
  run(192);
  auto d = datagrams(2);
  ASSERT_EQ(d.size(), 2u);
  V3Packet p;
  ASSERT_TRUE(parse_v3(d[1], &p));
  for (int f = 0; f < 64; ++f) {
    EXPECT_EQ((p.ext(f) & 0x8000) != 0, f >= 10 && f < 21) << "frame " << f;
  }
  halt(192);
  rack().faults([](Faults &f) {
    f.ext_sync_period = 100;
    f.ext_sync_high = 30;
  });
  run(192);
  d = datagrams(5);
  ASSERT_EQ(d.size(), 5u);
  for (const auto &x : d) {
    ASSERT_TRUE(parse_v3(x, &p));
    for (int f = 0; f < 64; ++f) {
      // The period runs over the whole stream. Packet 1 starts at frame 64, so its first 36 frames
      // are low and the rest, frames 100 to 127, are high.
      const uint64_t frame = p.seq * 64 + static_cast<uint64_t>(f);
      EXPECT_EQ((p.ext(f) & 0x8000) != 0, frame % 100 < 30) << "frame " << frame;
    }
  }
}

TEST_F(StreamV3Test, StatusPacketsCarryFourCounters) {
  rack().faults([](Faults &f) {
    f.status_every_n = 3;
    f.status_first = true;
    f.status_counters = {5, 6, 7, 0xABCD};
  });
  run(192);
  auto d = datagrams(9);
  ASSERT_EQ(d.size(), 9u);
  // status(0), 0, 1, 2, status(3), 3, 4, 5, status(6)
  const bool expect_status[] = {true, false, false, false, true, false, false, false, true};
  // A status packet takes no number of its own: it comes before data packet 0, 3 or 6 and shows
  // that packet's number.
  const uint64_t expect_seq[] = {0, 0, 1, 2, 3, 3, 4, 5, 6};
  for (size_t i = 0; i < d.size(); ++i) {
    V3Packet p;
    ASSERT_TRUE(parse_v3(d[i], &p));
    EXPECT_EQ(p.status, expect_status[i]) << i;
    EXPECT_EQ(p.seq, expect_seq[i]) << i;
    if (p.status) {
      EXPECT_EQ(d[i].size(), 18u);
      // Bit 15 marks the status packet; the low byte still holds the mask of the four slots.
      EXPECT_EQ(simtest::rd_be16(&d[i][8]), 0x800F);
      EXPECT_EQ(p.counters, (std::array<uint16_t, 4>{5, 6, 7, 0xABCD}));
    }
  }
  EXPECT_GE(rack().counters().status_packets_sent, 3u);
}

TEST_F(StreamV3Test, PacketFaultsShapeTheSequence) {
  struct Case {
    const char *name;
    std::function<void(Faults &)> set;
    std::vector<uint64_t> expected;
  };
  // Starts two below 2^32, so the third packet crosses the limit and a counter cut to 32 bits
  // would fall back to 0.
  const uint64_t big = (1ull << 32) - 2;
  // indices count from 0, while every_n hits the last packet of each group: drop every 3 loses 2,
  // 5 and 8. A reordered packet changes places with the one after it, so every 3 gives 3, 2 and
  // later 6, 5.
  const std::vector<Case> cases = {
      {"drop 2,5",
       [](Faults &f) {
         f.drop.indices = {2, 5};
       },
       {0, 1, 3, 4, 6, 7, 8}},
      {"drop every 3", [](Faults &f) { f.drop.every_n = 3; }, {0, 1, 3, 4, 6, 7, 9}},
      {"duplicate 2", [](Faults &f) { f.duplicate.indices = {2}; }, {0, 1, 2, 2, 3, 4, 5}},
      {"duplicate every 4", [](Faults &f) { f.duplicate.every_n = 4; }, {0, 1, 2, 3, 3, 4, 5}},
      {"reorder 3", [](Faults &f) { f.reorder.indices = {3}; }, {0, 1, 2, 4, 3, 5, 6}},
      {"reorder every 3", [](Faults &f) { f.reorder.every_n = 3; }, {0, 1, 3, 2, 4, 6, 5}},
      {"jump 100 at 4",
       [](Faults &f) {
         // The jump stays in force: packet 4 becomes 104 and the later ones go on from there.
         f.sequence_jump = 100;
         f.sequence_jump_at = 4;
       },
       {0, 1, 2, 3, 104, 105, 106}},
      {"first sequence",
       [big](Faults &f) { f.first_sequence = big; },
       {big, big + 1, big + 2, big + 3, big + 4, big + 5, big + 6}},
  };
  for (const Case &k : cases) {
    // Starting from a fresh Faults removes the settings of the previous case, which would
    // otherwise add to this one.
    Faults f;
    k.set(f);
    rack().set_faults(f);
    run(192);
    // Asks for exactly as many datagrams as the case lists, so a dropped packet is made up for by
    // a later number and a duplicate takes a place of its own.
    const std::vector<uint64_t> got = sequences(datagrams(k.expected.size()));
    EXPECT_EQ(got, k.expected) << k.name;
    halt(192);
  }
}

TEST_F(StreamV3Test, TruncatedAndPaddedDatagrams) {
  rack().faults([](Faults &f) { f.truncate_datagrams = 100; });
  run(192);
  auto d = datagrams(2);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].size(), 100u);
  halt(192);
  rack().faults([](Faults &f) {
    // The cut has to be taken back, so that the full length of 10 + 128 * 6 = 778 bytes plus 7 can
    // be seen.
    f.truncate_datagrams = 0;
    f.oversize_datagrams = 7;
  });
  run(192);
  d = datagrams(2);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].size(), 778u + 7u);
  EXPECT_EQ(d[1].back(), 0xA5);
}

TEST_F(StreamV3Test, ClearingTheRunBitStopsTheStream) {
  run(192);
  ASSERT_EQ(datagrams(5).size(), 5u);
  halt(192);
  std::vector<uint8_t> d;
  // At divisor 192 a packet is due every 64 * 192 / 48 MHz = 256 microseconds, so a running stream
  // would deliver hundreds in 150 ms.
  EXPECT_FALSE(rx.receive(&d, 150)) << "nothing after the stop";
  EXPECT_FALSE(rack().counters().running);
}

TEST_F(StreamV3Test, IgnoreStopKeepsStreamingUntilCleared) {
  rack().faults([](Faults &f) { f.ignore_stop = true; });
  run(192);
  ASSERT_EQ(datagrams(3).size(), 3u);
  // This is the stop write of halt without its wait, because running is expected to stay true
  // here.
  ASSERT_EQ(client.write(66, regs(8, {192})).status, 0);
  // Empties what was queued up to now, so that the 20 datagrams below were read after the stop
  // request.
  rx.drain();
  EXPECT_EQ(datagrams(20, 2000).size(), 20u) << "still streaming after the stop";
  EXPECT_TRUE(rack().counters().running);
  // No second stop is sent: the rack must act on the earlier one as soon as the fault is cleared.
  rack().faults([](Faults &f) { f.ignore_stop = false; });
  ASSERT_TRUE(rack().wait_for([&] { return !rack().counters().running; }, 2000));
  rx.drain();
  std::vector<uint8_t> d;
  EXPECT_FALSE(rx.receive(&d, 150));
}

TEST_F(StreamV3Test, PortChangeMidStreamMovesIt) {
  run(192);
  ASSERT_EQ(datagrams(2).size(), 2u);
  // A second socket with its own port; what the old receiver has queued can't be counted by
  // mistake.
  simtest::UdpReceiver other;
  ASSERT_EQ(client.write(0x20000 + other.port(), {}).status, 0);
  EXPECT_EQ(rack().stream_port(), other.port());
  EXPECT_EQ(other.collect(3, 3000).size(), 3u);
}

TEST_F(StreamV3Test, SineThroughTheSelectedRangeConvertsBack) {
  // Range 1 (+-2.56) on all 16 channels of the model 10a in slot 0.
  std::vector<uint16_t> words(32);
  // The range sits from bit 6 and the channel in the low four bits, so the first word is 0x43:
  // range 1, channel 3.
  for (int i = 0; i < 32; ++i)
    words[i] = static_cast<uint16_t>(1 << 6 | (3 + i) % 16);
  ASSERT_EQ(client.write(66, regs(0, words)).status, 0);
  // Amplitude 2.0, 37 Hz and offset 0.3, as the formula below uses them. The peak of 2.3 stays
  // inside the 2.56 range, so no sample is clipped.
  const Signal sine{Signal::sine, 2.0, 37.0, 0.3};
  rack().set_signal(0, 5, sine);
  const simtest::Pair p = pair(0, 5, 1);
  // pair returns zeros when its read fails; a zero scale would also turn the error bound below
  // into 0.
  ASSERT_NE(p.scale, 0.0f);
  run(192);
  auto d = datagrams(40);
  ASSERT_EQ(d.size(), 40u);
  double worst = 0, lo = 1e9, hi = -1e9;
  for (const auto &x : d) {
    V3Packet pk;
    ASSERT_TRUE(parse_v3(x, &pk));
    // Channel 5 comes up in frames 5, 21, 37 and 53.
    for (int f = 5; f < 64; f += 16) {
      const uint64_t frame = pk.seq * 64 + static_cast<uint64_t>(f);
      // One frame lasts 192 / 48 MHz = 4 microseconds, and time runs from frame 0 of the stream.
      const double t = frame * 192 / 48e6;
      const double want = 0.3 + 2.0 * std::sin(2 * M_PI * 37.0 * t);
      const double got = pk.sample(f, 0) * static_cast<double>(p.scale) + p.offset;
      worst = std::max(worst, std::fabs(got - want));
      lo = std::min(lo, got);
      hi = std::max(hi, got);
    }
  }
  // The error may be one code step; the extra 1 % leaves room for floating-point rounding.
  EXPECT_LE(worst, 1.01 * p.scale) << "within one code";
  // 40 packets span 10.24 ms, about 0.38 of a 27 ms period. That takes in the rise from the offset
  // to the peak, a swing of about 2.
  EXPECT_GT(hi - lo, 1.0) << "the recording covers a good part of the sine";
}

TEST_F(StreamV3Test, BridgeReadingFallsAsThePotentiometerRises) {
  const int slot = 2;  // model 85a
  const SlotConfig &sc = rack().config().slots[slot];
  std::array<int, 16> aux{};
  const int delta[16] = {0, 10, -10, 3, -3, 50, -50, 1, -1, 0, 0, 20, -20, 5, -5, -100};
  for (int c = 0; c < 16; ++c) {
    // Settings are taken relative to each channel's own balance point, since those may differ. The
    // signal is held at 0, so the reading comes from the potentiometer alone.
    aux[c] = sc.balance_point[c] + delta[c];
    rack().set_signal(slot, c, Signal{Signal::constant, 0, 0, 0});
  }
  std::vector<uint16_t> words(32);
  for (int i = 0; i < 32; ++i) {
    const int c = (3 + i) % 16;
    // The setting fills the upper byte, so balance point plus delta must stay within 0 to 255.
    words[i] = static_cast<uint16_t>(aux[c] << 8 | c);
  }
  ASSERT_EQ(client.write(66, regs(slot, words)).status, 0);
  run(192);
  auto d = datagrams(2);
  ASSERT_EQ(d.size(), 2u);
  V3Packet p;
  ASSERT_TRUE(parse_v3(d[1], &p));
  for (int f = 0; f < 64; ++f) {
    const int c = f % 16;
    // At balance the reading is mid-scale, 32768, and each step up lowers it by bridge_gain codes.
    // Channel 15 with delta -100 reads 32768 + 100 * bridge_gain, which has to fit in 16 bits for
    // the formula to hold.
    EXPECT_EQ(p.sample(f, slot), 32768 - sc.bridge_gain * delta[c]) << "channel " << c;
  }
}

TEST_F(StreamV3Test, AsFastAsPossibleOutrunsRealTime) {
  RackConfig cfg = RackConfig::default_rack();
  cfg.realtime = false;
  restart(cfg);
  run(16383);  // real time would be 45.8 packets per second
  // At the paced rate two seconds would bring about 92 packets, so passing 2000 in that time
  // proves that pacing is off.
  ASSERT_TRUE(rack().wait_for([&] { return rack().counters().packets_sent > 2000; }, 2000));
  halt(16383);
}

}  // namespace
}  // namespace kvda::sim
