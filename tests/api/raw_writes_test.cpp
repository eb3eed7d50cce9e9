// kvda_write_regs as an application calls it: the limits it refuses without sending, the
// register frame bytes the rack receives, and a failure reported by the rack.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "api/initialised_rack.h"

using namespace kvda::test;
using kvda::sim::RackConfig;

namespace {

class RawWrites : public InitialisedRack {
 protected:
  RackConfig rack_config() override { return rack_with(3, {{0, module_slot(10, 1, "W10A")}}); }
  void SetUp() override {
    InitialisedRack::SetUp();
    // Planted after the base SetUp, so whatever the fixture's own setup leaves in the buffer is
    // replaced. A later comparison with this text then shows that the call under test wrote no
    // message.
    std::strcpy(kvda_message, "untouched");
  }
};

TEST_F(RawWrites, LimitsAreRefusedWithoutSending) {
  const std::uint16_t words[40] = {};
  struct Case {
    int reg, count;
    const std::uint16_t *words;
    int result;
  };
  // A bad register gives 2 (16 and -1 fall outside 0 to 15), and a bad count or missing words give
  // 1. The {40, 40} case breaks both limits and still expects 1, so the count is judged before the
  // register.
  const Case cases[] = {
      {8, 33, words, 1}, {16, 1, words, 2}, {40, 40, words, 1},
      {8, -1, words, 1}, {-1, 1, words, 2}, {0, 1, nullptr, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kvda_write_regs(c.reg, c.count, c.words), c.result) << c.reg << "/" << c.count;
  }
  EXPECT_TRUE(rack().requests().empty());
  EXPECT_STREQ(kvda_message, "untouched");
}

TEST_F(RawWrites, FrameIsTheBlockNumberThenEachWordHighByteFirst) {
  std::uint16_t words[32];
  // Both bytes of a word are equal here, from 0x0101 up to 0x2020, so these words cannot show the
  // byte order. The 0x8030 frame does that, as 0x80 then 0x30.
  for (int i = 0; i < 32; ++i)
    words[i] = static_cast<std::uint16_t>(0x0101 * (i + 1));
  const std::uint16_t run = 0x8030, halt = 0x0030;
  ASSERT_EQ(kvda_write_regs(8, 1, &run), 0);
  ASSERT_EQ(kvda_write_regs(8, 1, &halt), 0);  // the run bit above started the rack's stream
  // A null pointer is accepted when the count is 0, unlike the null case with count 1 above. The
  // request still goes out, carrying just the block number.
  ASSERT_EQ(kvda_write_regs(3, 0, nullptr), 0);
  ASSERT_EQ(kvda_write_regs(15, 32, words), 0);

  const auto log = rack().requests();
  ASSERT_EQ(log.size(), 4u);
  for (const auto &r : log)
    EXPECT_EQ(r.command, kRegisterWrite);
  EXPECT_EQ(log[0].payload, (std::vector<std::uint8_t>{0x08, 0x80, 0x30}));
  EXPECT_EQ(log[2].payload, (std::vector<std::uint8_t>{0x03}));
  // One block number byte plus 32 words of two bytes: 1 + 64 = 65.
  ASSERT_EQ(log[3].payload.size(), 65u);
  EXPECT_EQ(log[3].payload[0], 15);
  EXPECT_EQ(log[3].payload[1], 0x01);
  EXPECT_EQ(log[3].payload[64], 0x20);
  const auto block = rack().register_block(15);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(block[i], words[i]) << i;
  EXPECT_STREQ(kvda_message, "untouched");
}

TEST_F(RawWrites, RackFailureIsReturnedWithoutAMessage) {
  // The rack's own status has to come back unchanged as the return value.
  rack().faults([](kvda::sim::Faults &f) { f.status_code[kRegisterWrite] = -5; });
  const std::uint16_t word = 0x1234;
  EXPECT_EQ(kvda_write_regs(12, 1, &word), -5);
  EXPECT_STREQ(kvda_message, "untouched");
}

// Uses no fixture, so no rack is connected. The arguments are within the limits, which means -1
// comes from the sending step and not from the checks that return 1 or 2.
TEST(RawWritesWithoutConnection, FailAsAnUnsentRequest) {
  const std::uint16_t word = 0x1234;
  EXPECT_EQ(kvda_write_regs(12, 1, &word), -1);
}

}  // namespace
