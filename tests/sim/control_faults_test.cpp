// Control-channel faults of the simulated rack, switched at run time: injected status codes
// and words, failing EEPROM reads, refused rack configuration, missing, late, cut-off and
// oversized replies, and an identification text without NUL.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "sim_client.h"
#include "sim_fixture.h"

namespace kvda::sim {
namespace {

using simtest::ControlClient;
using simtest::regs;

// Switches faults on in a running rack and checks what a control client then receives. SetUp
// starts the rack and connects, so a test can send at once; one that calls restart_rack has to
// connect again, since its connection belonged to the old rack. Faults arrive by three routes:
// edited in place through rack().faults, replaced whole by set_faults, or set in the configuration
// before a restart. Many tests end with an ordinary request to show that the rack or the
// connection still works.
class ControlFaultTest : public test::SimRackTest {
 protected:
  void SetUp() override {
    // The base class must go first, because address() is needed for the connection.
    test::SimRackTest::SetUp();
    ASSERT_TRUE(client.connect(address()));
  }
  ControlClient client;
};

TEST_F(ControlFaultTest, InjectedStatusCodesAndWords) {
  struct Case {
    // Bit 0x10000 marks a write, whose length is that of the payload; without it the length is the
    // number of bytes asked for.
    uint32_t command;
    // Selects the fault map: true sends word unchanged as the status, false sends code in the
    // upper 16 bits. Code -5 is 0xFFFB and so becomes 0xFFFB0000.
    bool raw;
    int16_t code;
    uint32_t word;
    uint32_t expected;
  };
  const Case cases[] = {
      {66, false, -5, 0, 0xFFFB0000u},
      {96, false, -32768, 0, 0x80000000u},
      {0x10042, true, 0, 0xFFFF1234u, 0xFFFF1234u},
      {0x50003, false, -7, 0, 0xFFF90000u},
  };
  for (const Case &k : cases) {
    rack().faults([&](Faults &f) {
      // Clears the fault of the previous case, so that each command is tested with a single fault
      // in force.
      f = Faults{};
      if (k.raw) {
        f.status_word[k.command] = k.word;
      } else {
        f.status_code[k.command] = k.code;
      }
    });
    const std::vector<uint8_t> payload =
        k.command == 0x10042 ? regs(8, {0x8030}) : std::vector<uint8_t>{};
    // The register write carries 3 bytes, a block number and one 16-bit word, while 0x50003 is a
    // write with an empty payload and length 0.
    const int32_t length = (k.command & 0x10000) ? static_cast<int32_t>(payload.size()) : 16;
    ASSERT_TRUE(client.send_request(k.command, length, payload));
    simtest::Reply r = client.receive_reply(true);
    ASSERT_TRUE(r.received);
    // Compared as an unsigned number, so that the bit pattern counts and not the sign.
    EXPECT_EQ(static_cast<uint32_t>(r.status), k.expected) << std::hex << k.command;
    EXPECT_TRUE(r.payload.empty());
  }
  // The failed register write was not carried out: the run bit never got set.
  EXPECT_EQ(rack().register_block(8)[0], 0);
  rack().set_faults(Faults{});
  EXPECT_EQ(client.read(66, 64).status, 0);
}

TEST_F(ControlFaultTest, EepromReadFailsPerSlot) {
  rack().faults([](Faults &f) { f.eeprom_read_fail[1] = true; });
  // The shift leaves the signed failure code from the upper half of the status. Command 96 + s
  // reads the EEPROM of slot s.
  EXPECT_EQ(client.read(96 + 1, 16).status >> 16, kStatusIoError);
  EXPECT_EQ(client.read(96 + 0, 16).status, 0);
  rack().faults([](Faults &f) { f.eeprom_read_fail[1] = false; });
  EXPECT_EQ(client.read(96 + 1, 16).status, 0);
}

TEST_F(ControlFaultTest, ImageReadFailsWhileTheHeaderReads) {
  // This fault spares the 16 header bytes and hits longer reads: 272 bytes are the header plus 32
  // pairs of 8 bytes.
  rack().faults([](Faults &f) { f.image_read_fail[1] = true; });
  const simtest::Reply header = client.read(96 + 1, 16);
  EXPECT_EQ(header.status, 0);
  EXPECT_EQ(header.payload.size(), 16u);
  EXPECT_EQ(client.read(96 + 1, 272).status >> 16, kStatusIoError);
  // Slot 0 has no fault, so its whole image of 16 + 128 * 8 = 1040 bytes still reads.
  EXPECT_EQ(client.read(96 + 0, 1040).status, 0);
}

TEST_F(ControlFaultTest, StoredPairsOfAnyValueStandInTheImage) {
  RackConfig cfg = RackConfig::default_rack();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  cfg.slots[0].stored_pairs[0] = {nan, 1.0f};
  cfg.slots[0].stored_pairs[5] = {inf, -inf};
  // Index 127 is the last of the module's 128 pairs, so both ends of the table are covered.
  cfg.slots[0].stored_pairs[127] = {0.0f, 0.0f};
  restart_rack(cfg);
  ASSERT_TRUE(client.connect(address()));
  const simtest::Reply image = client.read(96 + 0, 1040);
  ASSERT_EQ(image.payload.size(), 1040u);
  // Pair i starts at byte 16 + 8 * i, with the scale first (half 0) and the offset 4 bytes later
  // (half 1). The offset of pair 5 is at 16 + 40 + 4 = 60.
  const auto pair = [&](size_t i, int half) {
    return simtest::rd_le_float(&image.payload[16 + 8 * i + 4 * half]);
  };
  // NaN compares unequal even to itself, so EXPECT_EQ could not be used here.
  EXPECT_TRUE(std::isnan(pair(0, 0)));
  EXPECT_EQ(pair(0, 1), 1.0f);
  EXPECT_EQ(pair(5, 0), inf);
  EXPECT_EQ(pair(5, 1), -inf);
  EXPECT_EQ(pair(127, 0), 0.0f);
  EXPECT_GT(pair(1, 0), 0.0f);  // the others stay the module's own
}

TEST_F(ControlFaultTest, UnreadableSlotFromTheConfiguration) {
  RackConfig cfg = RackConfig::default_rack();
  cfg.slots[3].unreadable = true;
  restart_rack(cfg);
  ASSERT_TRUE(client.connect(address()));
  EXPECT_LT(client.read(96 + 3, 16).status, 0);
}

TEST_F(ControlFaultTest, RackConfigurationRefusedAtRunTime) {
  // The same request succeeds first, which ties the later refusal to the fault and not to the
  // mask.
  EXPECT_EQ(client.write(0x40000 + 3, {}).status, 0);
  rack().faults([](Faults &f) { f.refuse_rack_config = true; });
  EXPECT_LT(client.write(0x40000 + 3, {}).status, 0);
}

TEST_F(ControlFaultTest, NoReplyForOneCommandWhileLaterOnesAreAnswered) {
  rack().faults([](Faults &f) { f.no_reply.insert(66); });
  ASSERT_TRUE(client.send_request(66, 64));
  // The 200 ms wait shows the silence. A reply that was just late would turn up in the next read
  // as text beginning with 'R'.
  EXPECT_FALSE(client.receive_reply(true, 200).received);
  simtest::Reply r = client.read(96, 16);  // answered, and it is the EEPROM reply
  ASSERT_TRUE(r.received);
  EXPECT_EQ(r.length, 16u);
  EXPECT_EQ(r.payload[0], 10);
  EXPECT_EQ(rack().requests().size(), 2u) << "the unanswered request is still logged";
}

TEST_F(ControlFaultTest, DelayedReplyKeepsTheOrder) {
  rack().faults([](Faults &f) { f.delay_reply_ms[66] = 250; });
  const auto t0 = std::chrono::steady_clock::now();
  // Both requests are on their way before any reply is read, so the EEPROM reply could overtake
  // the delayed one if the rack did not keep the order.
  ASSERT_TRUE(client.send_request(66, 64));
  ASSERT_TRUE(client.send_request(96, 16));
  simtest::Reply first = client.receive_reply(true, 3000);
  // Taken between the two replies, so it measures the delay of the first one alone.
  const auto waited = std::chrono::steady_clock::now() - t0;
  simtest::Reply second = client.receive_reply(true, 3000);
  ASSERT_TRUE(first.received);
  EXPECT_EQ(first.payload[0], 'R');
  // The limit is 50 ms below the configured 250 ms, as slack for timing.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  ASSERT_TRUE(second.received);
  EXPECT_EQ(second.payload[0], 10);
}

TEST_F(ControlFaultTest, ReplyCutOffMidPayloadThenClosed) {
  rack().faults([](Faults &f) { f.cut_reply_after[96] = 5; });
  ASSERT_TRUE(client.send_request(96, 16));
  simtest::Reply r = client.receive_reply(true, 2000);
  ASSERT_TRUE(r.received);
  EXPECT_EQ(r.length, 16u) << "the header announces the whole reply";
  // The cut counts payload bytes and not the header, which still arrives whole.
  EXPECT_EQ(r.payload.size(), 5u);
  EXPECT_TRUE(client.peer_closed(2000));
  rack().set_faults(Faults{});
  // The cut ended the old connection; a new one shows that the rack itself went on.
  ASSERT_TRUE(client.connect(address()));
  EXPECT_EQ(client.read(96, 16).payload.size(), 16u);
}

TEST_F(ControlFaultTest, OversizedReadReply) {
  rack().faults([](Faults &f) { f.oversize_reply[96] = 10; });
  simtest::Reply r = client.read(96, 16);
  // The announced length includes the 10 extra bytes: 16 + 10 = 26. With 16 in the header, the
  // surplus would be taken for the start of the next reply.
  EXPECT_EQ(r.length, 26u);
  EXPECT_EQ(r.payload.size(), 26u);
  EXPECT_EQ(r.payload[0], 10);
  rack().set_faults(Faults{});
  EXPECT_EQ(client.read(66, 11).length, 11u) << "the stream of replies stays in step";
}

TEST_F(ControlFaultTest, IdentificationWithoutNul) {
  rack().faults([](Faults &f) { f.id_no_nul = true; });
  simtest::Reply r = client.read(66, 64);
  ASSERT_EQ(r.payload.size(), 64u);
  // The reply fills all 64 bytes asked for without a single zero, so a reader has to stop at the
  // length and cannot rely on a terminator.
  EXPECT_EQ(std::count(r.payload.begin(), r.payload.end(), 0), 0);
  EXPECT_EQ(std::string(r.payload.begin(), r.payload.begin() + 11), "RT_RACK_v3.");
}

TEST_F(ControlFaultTest, FaultsFromTheConfigurationHoldFromTheStart) {
  RackConfig cfg = RackConfig::default_rack();
  cfg.faults.status_code[66] = -3;
  restart_rack(cfg);
  ASSERT_TRUE(client.connect(address()));
  EXPECT_EQ(client.read(66, 64).status >> 16, -3);
  // The configured faults become the run-time set, so they can also be read back and changed
  // there.
  EXPECT_EQ(rack().faults().status_code.at(66), -3);
}

}  // namespace
}  // namespace kvda::sim
