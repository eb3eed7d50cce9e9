// The version-2 word stream of the simulated rack (rack versions 1 and 2): frame header with
// the 0..2038 frame counter and channel, eight slot words, end marker, datagram framing.
#include <gtest/gtest.h>

#include "stream_client.h"

namespace kvda::sim {
namespace {

using simtest::rd_le16;

// Runs a version-2 rack and checks its datagrams as little-endian 16-bit words. frames_of joins
// the datagrams and cuts them into frames of ten words, which the tests compare with signals set
// beforehand. Configuration, signals and faults are put in place before run, so the expected
// counters can be counted from the first frame sent.
class StreamV2Test : public simtest::StreamTest {
 protected:
  RackConfig rack_config() override {
    RackConfig cfg = RackConfig::default_rack();
    cfg.version = 2;
    return cfg;
  }
};

struct Frame {
  uint16_t header;
  std::array<uint16_t, 8> slot;
  uint16_t end;
};

std::vector<Frame> frames_of(const std::vector<std::vector<uint8_t>> &datagrams) {
  std::vector<uint16_t> words;
  for (const auto &d : datagrams) {
    for (size_t i = 0; i + 1 < d.size(); i += 2)
      words.push_back(rd_le16(&d[i]));
  }
  std::vector<Frame> out;
  // Cuts at fixed steps and does not search for the end marker, so the first datagram must begin
  // on a frame boundary. An incomplete frame at the end is dropped.
  for (size_t i = 0; i + 10 <= words.size(); i += 10) {
    Frame f;
    f.header = words[i];
    for (int s = 0; s < 8; ++s)
      f.slot[s] = words[i + 1 + s];
    f.end = words[i + 9];
    out.push_back(f);
  }
  return out;
}

TEST_F(StreamV2Test, FramesCountChannelsAndWrapTheCounter) {
  for (int c = 0; c < 32; ++c)
    set_code(0, c, 100 + c);
  for (int c = 0; c < 4; ++c)
    set_code(3, c, 50000 + c);
  run(0);                  // divisor 0: the rack's default clock
  auto d = datagrams(70);  // 2240 frames: past the counter's wrap at 2038
  ASSERT_EQ(d.size(), 70u);
  for (const auto &x : d)
    EXPECT_EQ(x.size(), 32u * 20u) << "32 whole frames per datagram";
  const std::vector<Frame> frames = frames_of(d);
  ASSERT_EQ(frames.size(), 2240u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame &f = frames[i];
    ASSERT_EQ(f.end, 0xFFFF) << "frame " << i;
    EXPECT_EQ(f.header >> 5, i % 2039) << "frame " << i;
    // The channel follows the running frame number and not the counter: frame 2039 has counter 0
    // but channel 23.
    EXPECT_EQ(f.header & 31, i % 32);
    // Codes were set on 32 channels, so a slot that stepped past its 16 would show 1xx codes from
    // 116 up.
    EXPECT_EQ(f.slot[0], 100 + i % 16) << "model 10a: 16 channels";
    EXPECT_EQ(f.slot[3], 50000 + i % 4) << "model 34: 4 channels";
    for (int s = 4; s < 8; ++s)
      EXPECT_EQ(f.slot[s], 0) << "empty slots still have a word";
    for (int s = 0; s < 8; ++s)
      EXPECT_NE(f.slot[s], 0xFFFF);
  }
  EXPECT_EQ(frames[2038].header >> 5, 2038);
  EXPECT_EQ(frames[2039].header >> 5, 0);
}

TEST_F(StreamV2Test, SlotWordsNeverLookLikeEndMarkers) {
  rack().set_signal(0, 0, Signal{Signal::constant, 0, 0, 1000.0});  // far above the range
  rack().set_signal(1, 0, Signal{Signal::constant, 0, 0, 1000.0});  // 18-bit, cut to 16
  run(0);
  const std::vector<Frame> frames = frames_of(datagrams(2));
  ASSERT_EQ(frames.size(), 64u);
  // The top code 0xFFFF would read as an end marker, so it is sent as 0xFFFE. The 18-bit top code
  // 0x3FFFF, cut to 16 bits, is 0xFFFF too and gets the same treatment.
  EXPECT_EQ(frames[0].slot[0], 0xFFFE);
  EXPECT_EQ(frames[0].slot[1], 0xFFFE);
}

TEST_F(StreamV2Test, LargestFramingFitsTheDatagramLimit) {
  RackConfig cfg = rack_config();
  // 76 frames of 20 bytes make 1520; a 77th would give 1540 and pass the limit of 1536.
  cfg.v2_frames_per_datagram = 76;
  restart(cfg);
  run(0);
  auto d = datagrams(3);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].size(), 1520u);
  EXPECT_LE(d[0].size(), 1536u);
}

TEST_F(StreamV2Test, DroppedDatagramLeavesACounterGapOf32) {
  // Index 1 is the second datagram, frames 32 to 63. The two that arrive are numbers 0 and 2, so
  // received frame 32 carries counter 64.
  rack().faults([](Faults &f) { f.drop.indices = {1}; });
  run(0);
  const std::vector<Frame> frames = frames_of(datagrams(2));
  ASSERT_EQ(frames.size(), 64u);
  EXPECT_EQ(frames[31].header >> 5, 31);
  EXPECT_EQ(frames[32].header >> 5, 64);
}

TEST_F(StreamV2Test, VersionOneRackStreamsWordsToo) {
  RackConfig cfg = rack_config();
  cfg.version = 1;
  restart(cfg);
  run(384);
  const std::vector<Frame> frames = frames_of(datagrams(2));
  ASSERT_EQ(frames.size(), 64u);
  EXPECT_EQ(frames[63].end, 0xFFFF);
  // Two datagrams of 32 frames end with frame 63.
  EXPECT_EQ(frames[63].header >> 5, 63);
}

}  // namespace
}  // namespace kvda::sim
