// Every stream is taken up from its first packet, also when the rack's answer to the start
// command is slow and packets of the new stream arrive before kvda_start returns.
#include <gtest/gtest.h>

#include <cstdint>

#include "api/initialised_rack.h"

using namespace kvda::test;
using kvda::sim::RackConfig;

namespace {

class StreamStart : public InitialisedRack {
 protected:
  RackConfig rack_config() override { return rack_with(3, {{0, module_slot(10, 1, "S10A")}}); }
};

TEST_F(StreamStart, PacketsBeforeTheStartReplyBelongToTheNewStream) {
  ASSERT_EQ(kvda_set_clock_divisor(960), 0);  // a packet every 1.3 ms
  // A first stream moves the receiver's expected sequence well above the new stream's start.
  ASSERT_EQ(kvda_start(), 0) << kvda_message;
  ASSERT_TRUE(rack().wait_for([] { return kvda_get_frame_count() >= 64 * 50; }, 5000));
  ASSERT_EQ(kvda_stop(), 0) << kvda_message;

  // The rack starts streaming at once but answers the start 50 ms late: some 38 packets of the
  // new stream are in before kvda_start returns.
  rack().faults([](kvda::sim::Faults &f) { f.delay_reply_ms[kRegisterWrite] = 50; });
  const std::uint64_t sent_before = rack().counters().packets_sent;
  ASSERT_EQ(kvda_start(), 0) << kvda_message;
  rack().faults([](kvda::sim::Faults &f) { f.delay_reply_ms.clear(); });
  ASSERT_TRUE(
      rack().wait_for([&] { return rack().counters().packets_sent >= sent_before + 100; }, 5000));
  ASSERT_EQ(kvda_stop(), 0) << kvda_message;

  kvda_stats_t st{};
  kvda_get_stats(&st);
  const std::uint64_t sent = rack().counters().packets_sent - sent_before;
  EXPECT_EQ(st.out_of_order, 0u);
  EXPECT_EQ(st.lost_packets, 0u);
  EXPECT_EQ(static_cast<std::uint64_t>(st.packets), sent);
}

}  // namespace
