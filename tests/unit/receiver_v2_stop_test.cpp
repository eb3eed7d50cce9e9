// Ending the version-2 receiver's parser: once do_quit is set, the datagram it is given next
// publishes nothing, and nothing after it is taken. (The thread's prompt end on its socket,
// waiting or busy, is tested in integration/receiver_v2_socket_test.cpp.)
#include "unit/v2_test_stream.h"

namespace v2test {
namespace {

TEST_F(V2Receiver, DatagramReadAfterQuitPublishesNothing) {
  start();
  const Words f2 = frame(2);
  deliver(cat({preamble(), frame(1), Words(f2.begin(), f2.begin() + 4)}));
  Status s{1, 1, 8};
  ASSERT_EQ(published(), s);
  kvda::net::do_quit.store(1);
  EXPECT_FALSE(deliver(Words(f2.begin() + 4, f2.end())));  // would complete frame 2
  EXPECT_EQ(published(), s);
  EXPECT_FALSE(deliver(frame(3))) << "nothing is taken once the parser has ended";
  EXPECT_EQ(published(), s);
}

}  // namespace
}  // namespace v2test
