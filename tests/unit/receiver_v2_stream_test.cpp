// Version-2 receiver behaviour around the frames, on datagram fixtures: datagram boundaries and
// sizes, the take-up of an announced stream, when statistics become visible, the sync marker
// and the ring's wrap.
#include "unit/v2_test_stream.h"

namespace v2test {
namespace {

class V2Boundaries : public V2Receiver, public ::testing::WithParamInterface<int> {};

// Frames through the counter's wrap, every channel number, slot 5 empty: split anywhere or
// whole in one datagram (where frames after the first take the short way), the same ring.
TEST_P(V2Boundaries, FramesRunOnAcrossDatagrams) {
  empty(5);
  start();
  Words w = preamble();
  std::vector<std::uint32_t> want;
  for (int n = 0; n < 40; ++n) {
    const int counter = (2029 + n) % 2039;
    const Words f = frame(counter, n % 32);
    w.insert(w.end(), f.begin(), f.end());
    const std::vector<std::uint32_t> d = decoded(n % 32, codes_for(counter));
    want.insert(want.end(), d.begin(), d.end());
  }
  w.push_back(header(30, 0));
  const long sent = deliver_split(w, static_cast<std::size_t>(GetParam()));
  Status s{sent, 40, 40 * 7};
  EXPECT_EQ(published(), s);
  EXPECT_EQ(words(0, 40 * 7), want);
}

INSTANTIATE_TEST_SUITE_P(WordsPerDatagram, V2Boundaries, ::testing::Values(1, 3, 7, 10, 768));

TEST_F(V2Receiver, DatagramsBelowTwoBytesAreIgnoredAndAnOddLastByteIsNotAWord) {
  start();
  Codes c = codes_for(1);
  c[0] = 0x12FF;  // starts with byte 0xFF, like the stray bytes before it
  const Words f1 = frame(1, 0, c);
  Bytes seven = le_bytes(cat({preamble(), {f1[0]}}));
  seven.push_back(0xFF);
  ASSERT_EQ(seven.size(), 7u);
  deliver_raw(seven);
  deliver_raw({0xFF});
  deliver_raw({});
  deliver(cat({Words(f1.begin() + 1, f1.end()), frame(2), {header(3, 0)}}));

  Status s{2, 2, 16};
  EXPECT_EQ(published(), s);
  std::vector<std::uint32_t> want;
  for (int i = 0; i < 8; ++i)
    want.push_back(data_word(i, 0, c[i]));
  EXPECT_EQ(words(0, 16), join({want, decoded(2)}));
}

TEST_F(V2Receiver, DatagramLongerThan1536BytesIsCutThere) {
  start();
  // 768 words end after slot word 4 of frame 76; the datagram carries that frame's rest too.
  const Words f76 = frame(76);
  Words first = cat({preamble(), frames_from(0, 76), Words(f76.begin(), f76.begin() + 6)});
  ASSERT_EQ(first.size(), 768u);
  const Words rest(f76.begin() + 6, f76.end());
  deliver(cat({first, rest}));
  deliver(cat({rest, {header(77, 0)}}));

  Status s{2, 77, 77 * 8};
  EXPECT_EQ(published(), s);
  EXPECT_EQ(words(0, 77 * 8), decoded_from(0, 77));
}

struct DisturbanceCase {
  const char *name;
  Words frame2;  // what stands where frame 2 of the new stream belongs
  Status counted;
  bool gap;  // frame 2 is missing before frame 3
};
void PrintTo(const DisturbanceCase &c, std::ostream *os) {
  *os << c.name;
}

class V2NewStream : public V2Receiver, public ::testing::WithParamInterface<DisturbanceCase> {};

// The stream announced by net_ctl_clear_stats is taken up at its first frame, whatever its
// counter (a stream starts its counter anew); the first disturbance after that is counted and
// marked where it happened, not swallowed by a re-synchronisation.
TEST_P(V2NewStream, FirstDisturbanceAfterTheTakeUpIsCountedAndMarked) {
  const DisturbanceCase &c = GetParam();
  start();
  deliver(cat({preamble(), frame(10), {kEnd, kEnd}, frame(11)}));
  net_ctl_clear_stats();
  EXPECT_EQ(published(), (Status{0, 2, 16}));
  deliver(cat({frames_from(0, 2), c.frame2, frames_from(3, 2)}));
  EXPECT_EQ(kvda::net::new_stream.load(), 0);
  deliver({header(5, 0)});  // publishes the statistics

  Status s = c.counted;
  s.packets = 2;  // counted from the datagram of the take-up
  s.frames = 2 + 4 + (c.gap ? 0 : 1);
  s.ptr = 8 * s.frames + (c.gap ? 2 : 0);
  EXPECT_EQ(published(), s);
  std::vector<std::uint32_t> middle =
      c.gap ? std::vector<std::uint32_t>{KVDA_MARKER, KVDA_MARKER_GAP(1)} : decoded(2);
  EXPECT_EQ(words(0, s.ptr),
            join({decoded_from(10, 2), decoded_from(0, 2), middle, decoded_from(3, 2)}));
}

Words bad_frame(int slot_words) {
  Words w{header(2, 0)};
  for (int i = 0; i < slot_words; ++i)
    w.push_back(static_cast<std::uint16_t>(0x2000 + i));
  w.push_back(kEnd);
  return w;
}

Status counts(std::uint32_t status1, std::uint32_t status2, std::uint32_t status3) {
  Status s;
  s.status1 = status1;
  s.status2 = status2;
  s.status3 = status3;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Disturbances, V2NewStream,
    ::testing::Values(DisturbanceCase{"LostFrame", {}, counts(0, 0, 10), true},
                      DisturbanceCase{"ShortFrame", bad_frame(5), counts(0, 0, 3 + 10), true},
                      DisturbanceCase{"OverlongFrame", bad_frame(9), counts(1, 0, 10), true},
                      DisturbanceCase{"SurplusMarkerPair", cat({frame(2), {kEnd, kEnd}}),
                                      counts(0, 1, 0), false}),
    [](const ::testing::TestParamInfo<DisturbanceCase> &i) { return std::string(i.param.name); });

// The counts of a stream's last datagram become visible once the socket goes quiet; not while a
// new stream waits to be taken up, whose statistics stay cleared.
TEST_F(V2Receiver, StatisticsOfTheLastDatagramBecomeVisibleWhenTheStreamGoesQuiet) {
  start();
  deliver(cat({preamble(), frame(1), frame(2)}));
  deliver(cat({frame(35), {header(36, 0)}}));  // 32 frames lost before frame 35
  EXPECT_EQ(published().lost_packets, 0u);
  kvda::net::quiet_v2(stream_);
  EXPECT_EQ(published(), (Status{2, 3, 8 * 3 + 2, 1}));
  net_ctl_clear_stats();
  kvda::net::quiet_v2(stream_);
  EXPECT_EQ(published(), (Status{0, 3, 8 * 3 + 2}));
}

TEST_F(V2Receiver, StatisticsOfADatagramBecomeVisibleWhenTheNextArrives) {
  start();
  deliver(cat({preamble(), frame(1), {kEnd, kEnd}, frame(2), {header(3, 0)}}));
  ASSERT_EQ(published().frames, 2);
  Status s{1, 2, 16};
  EXPECT_EQ(published(), s) << "the surplus pair is not published before the next datagram";

  // A new stream: zeros until the next datagram, which still shows the totals of the stream
  // that frame 3 belongs to; frame 4 takes the new stream up, and the datagram after that shows
  // its own counts.
  net_ctl_clear_stats();
  EXPECT_EQ(published(), (Status{0, 2, 16}));
  const Codes c3 = codes_for(3);
  deliver(cat({Words(c3.begin(), c3.end()), {kEnd}, frame(4)}));
  s.packets = 2;
  s.frames = 4;
  s.ptr = 32;
  s.status2 = 1;
  EXPECT_EQ(published(), s);
  EXPECT_EQ(kvda::net::new_stream.load(), 0);
  deliver(frame(5));
  EXPECT_EQ(published(), (Status{2, 5, 40}));
}

class V2SyncMarker : public V2Receiver, public ::testing::WithParamInterface<bool> {};

TEST_P(V2SyncMarker, StandsBeforeSlot0OfTheNextFrameWithHeader0) {
  const bool slot0 = GetParam();
  if (!slot0) empty(0);
  start();
  kvda_sync_frame_request();
  kvda_sync_frame_request();  // absorbed into the same marker
  deliver(cat({preamble(), frame(2037), frame(2038), frame(0), frame(1), {header(2, 0)}}));

  const int per_frame = slot0 ? 8 : 7;
  Status s{1, 4, 4 * per_frame + 2};
  EXPECT_EQ(published(), s);
  EXPECT_EQ(
      words(0, s.ptr),
      join(
          {decoded(2037), decoded(2038), {KVDA_MARKER, KVDA_MARKER_SYNC}, decoded(0), decoded(1)}));
  EXPECT_EQ(kvda::net::sync_mod_0_ch_0.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Slot0, V2SyncMarker, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "Occupied" : "Empty");
                         });

TEST_F(V2Receiver, SyncRequestWaitsForChannel0AtCounter0) {
  start();
  kvda_sync_frame_request();
  deliver(cat({preamble(), frame(2038, 1), frame(0, 1), frame(1, 1), {header(2, 1)}}));
  Status s{1, 3, 24};
  EXPECT_EQ(published(), s);
  EXPECT_EQ(words(0, 24), join({decoded(2038, 1), decoded(0, 1), decoded(1, 1)}));
  EXPECT_EQ(kvda::net::sync_mod_0_ch_0.load(), 1);
}

TEST_F(V2Receiver, SyncMarkerOfADroppedFrameIsLostWithIt) {
  start();
  kvda_sync_frame_request();
  Words short0{header(0, 0), 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, kEnd};
  deliver(cat({preamble(), frame(2038), short0, frame(1)}));
  deliver({header(2, 0)});
  Status s{2, 2, 18};
  s.status3 = 3 + 10;
  EXPECT_EQ(published(), s);
  EXPECT_EQ(words(0, 18), join({decoded(2038), {KVDA_MARKER, KVDA_MARKER_GAP(1)}, decoded(1)}));
  EXPECT_EQ(kvda::net::sync_mod_0_ch_0.load(), 0);
}

TEST_F(V2Receiver, WritingStartsAtTheMaskedIndexAndWrapsWithAMarkerAcrossTheEnd) {
  kvda::net::buffer_ptr = 16 + 15;  // left by a previous connection with a larger ring
  start(16);
  kvda_sync_frame_request();
  deliver(cat({preamble(), frame(0), {header(1, 0)}}));
  Status s{1, 1, 9};
  EXPECT_EQ(published(), s);
  EXPECT_EQ(word(15), KVDA_MARKER);
  EXPECT_EQ(words(0, 9), join({{KVDA_MARKER_SYNC}, decoded(0)}));
}

}  // namespace
}  // namespace v2test
