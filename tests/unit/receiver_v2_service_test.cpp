// Raw service capture: the version-2 receiver copies the word stream unchanged into 16-bit ring
// entries, publishes at every end marker and writes no sync marker.
#include "unit/v2_test_stream.h"

namespace v2test {
namespace {

TEST_F(V2Receiver, ServiceModeRingHoldsMarkerFirstHeaderThenEveryWordAsReceived) {
  start(64, true);
  kvda_sync_frame_request();
  EXPECT_EQ(kvda::net::sync_mod_0_ch_0.load(), 0);

  // Junk before the second end marker is skipped; after it nothing is checked: a short frame
  // and a surplus end marker are copied like any other word.
  deliver({0x1234, kEnd, 0x5555, kEnd, 0x0020, 1, 2, 3, kEnd, kEnd, 7, 8, 9});
  Status s{1, 2, 7};
  EXPECT_EQ(published(), s);

  net_ctl_clear_stats();
  deliver({10, kEnd, 0x4444});
  s.packets = 2;
  s.frames = 3;
  s.ptr = 12;
  EXPECT_EQ(published(), s);
  EXPECT_EQ(entries16(0, 12), (Words{kEnd, 0x0020, 1, 2, 3, kEnd, kEnd, 7, 8, 9, 10, kEnd}));
  EXPECT_EQ(kvda::net::new_stream.load(), 0) << "an end marker takes up the new stream";
  EXPECT_EQ(kvda::net::sync_mod_0_ch_0.load(), 0);
}

TEST_F(V2Receiver, ServiceModeIndexMovesOnlyAtEndMarkers) {
  start(64, true);
  deliver({kEnd, kEnd, 0x0040, 1, 2, kEnd, 3});
  Status s{1, 1, 5};
  EXPECT_EQ(published(), s);
  deliver({4, 5});
  s.packets = 2;
  EXPECT_EQ(published(), s);
  deliver({6, kEnd});
  s.packets = 3;
  s.frames = 2;
  s.ptr = 10;
  EXPECT_EQ(published(), s);
  EXPECT_EQ(entries16(0, 10), (Words{kEnd, 0x0040, 1, 2, kEnd, 3, 4, 5, 6, kEnd}));
}

TEST_F(V2Receiver, ServiceModeRingOfNSixteenBitEntriesWraps) {
  kvda::net::buffer_ptr = 8 + 6;  // left by a previous connection with a larger ring
  start(8, true);                 // 16 bytes of storage: a 32-bit writer would overrun it
  deliver({kEnd, kEnd, 0x0040, 1, 2, 3, 4, kEnd});
  Status s{1, 1, 5};
  EXPECT_EQ(published(), s);
  EXPECT_EQ(entries16(0, 8), (Words{1, 2, 3, 4, kEnd, 0xEEEE, kEnd, 0x0040}));
}

}  // namespace
}  // namespace v2test
