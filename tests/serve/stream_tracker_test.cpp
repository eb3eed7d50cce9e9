// Following a served stream from its messages alone: consecutive blocks pass, a jump in the
// block numbers becomes missed blocks with their exact frames and rows, a run ends with its last
// block (or a description that says so), and blocks that contradict the stream are refused.
#include <gtest/gtest.h>

#include <sstream>

#include "subscriber.h"

namespace kvda::tool {
namespace {

constexpr uint64_t kBlockFrames = 64;

// Slot 0: two channels, a row every 2 frames; slot 3: four decimated channels, every 8.
StreamDescription description(uint32_t run = 1, const char *state = "running") {
  StreamDescription d;
  d.stream_id = 5;
  d.block_frames = kBlockFrames;
  d.run.run = run;
  d.run.state = state;
  reader::SlotLayout a, b;
  a.slot = 0;
  a.channels = 2;
  b.slot = 3;
  b.channels = 4;
  b.decimated = true;
  a.channel.resize(2);
  b.channel.resize(4);
  d.layout.slots = {a, b};
  return d;
}

// Encodes block `sequence` of a run as the server would, and keeps the bytes for the view.
struct Message {
  wire::BlockMessage m;
  std::vector<wire::Part> parts;
  wire::BlockView view;
  Message(uint32_t run, uint64_t sequence, uint64_t frames = kBlockFrames,
          wire::EndReason end = wire::EndReason::none, uint64_t first_frame = UINT64_MAX) {
    const StreamDescription d = description();
    reader::Block b;
    b.sequence = sequence;
    b.first_frame = first_frame != UINT64_MAX ? first_frame : sequence * kBlockFrames;
    b.frames = frames;
    b.slots.resize(2);
    for (size_t i = 0; i < 2; ++i) {
      const uint64_t per_row = static_cast<uint64_t>(d.layout.slots[i].frames_per_row());
      b.slots[i].first_row = b.first_frame / per_row;
      b.slots[i].rows = frames / per_row;
      b.slots[i].values.assign(b.slots[i].rows * static_cast<size_t>(d.layout.slots[i].channels),
                               1.0f);
    }
    wire::BlockContext c;
    c.stream_id = 5;
    c.run = run;
    c.end = end;
    c.slots = &d.layout.slots;
    wire::encode_block(b, c, &m);
    for (size_t i = 0; i < m.part_count(); ++i)
      parts.push_back(m.part(i));
    std::string why;
    EXPECT_TRUE(wire::decode_block(parts.data(), parts.size(), &view, &why)) << why;
  }
};

class Log : public StreamSink {
 public:
  void block(const StreamDescription &, const wire::BlockView &b) override {
    s << "block " << b.header.sequence << "; ";
  }
  void missed(const StreamDescription &, const MissedBlocks &m) override {
    s << "missed " << m.first_sequence << "+" << m.blocks << " frames " << m.first_frame << "+"
      << m.frames << " rows " << m.first_row[0] << "+" << m.rows[0] << "," << m.first_row[1] << "+"
      << m.rows[1] << "; ";
  }
  void ended(const StreamDescription &, wire::EndReason r, const std::string &text) override {
    s << "ended " << wire::end_reason_name(r) << " (" << text << "); ";
  }
  void rejected(const std::string &, const std::string &why) override {
    s << "rejected " << why << "; ";
  }
  std::string text() const { return s.str(); }
  std::ostringstream s;
};

TEST(StreamTracker, AJumpInTheBlockNumbersIsMissedBlocksWithTheirFramesAndRows) {
  StreamTracker t;
  Log log;
  t.block("e", Message(1, 0).view, log);  // before the description: not counted
  t.description("e", description(), log);
  t.block("e", Message(1, 4).view, log);  // joins in the middle of the run
  t.block("e", Message(1, 5).view, log);
  t.block("e", Message(1, 8).view, log);
  EXPECT_EQ(log.text(), "block 4; block 5; missed 6+2 frames 384+128 rows 192+64,48+16; block 8; ");
}

TEST(StreamTracker, ARunEndsWithItsLastBlockAndLaterRunsAreFollowed) {
  StreamTracker t;
  Log log;
  StreamDescription d = description();
  d.run.end_message = "";
  t.description("e", d, log);
  t.block("e", Message(1, 0).view, log);
  t.block("e", Message(1, 1, 10, wire::EndReason::stopped).view, log);  // short, and the last
  t.block("e", Message(1, 2).view, log);                                // too late: ignored
  t.description("e", description(2), log);
  t.block("e", Message(2, 0).view, log);
  EXPECT_EQ(log.text(),
            "block 0; block 1; ended stopped (the server's stream was stopped); block 0; ");
}

TEST(StreamTracker, ADescriptionEndsARunWhoseLastBlockNeverCame) {
  StreamTracker t;
  Log log;
  t.description("e", description(), log);
  t.block("e", Message(1, 0).view, log);
  StreamDescription stopped = description(1, "stopped");
  stopped.run.end = wire::EndReason::shutdown;
  stopped.run.end_message = "told to end";
  t.description("e", stopped, log);
  EXPECT_EQ(log.text(),
            "block 0; ended shutdown (the server shut down: told to end (its last block did not "
            "arrive)); ");
}

TEST(StreamTracker, BlocksThatContradictTheStreamAreRefused) {
  struct Case {
    const char *what;
    Message second;
  };
  Case cases[] = {
      {"an older block", Message(1, 0)},
      {"a short block that is not the last", Message(1, 1, 32)},
      {"frames that do not follow from the number",
       Message(1, 3, kBlockFrames, wire::EndReason::none, 64)},
  };
  for (Case &k : cases) {
    StreamTracker t;
    Log log;
    t.description("e", description(), log);
    t.block("e", Message(1, 0).view, log);
    t.block("e", k.second.view, log);
    EXPECT_NE(log.text().find("rejected"), std::string::npos) << k.what << ": " << log.text();
    EXPECT_EQ(log.text().find("missed"), std::string::npos) << k.what;
  }
  // A block with other slots than the description's.
  StreamTracker t;
  Log log;
  StreamDescription other = description();
  other.layout.slots.pop_back();
  t.description("e", other, log);
  t.block("e", Message(1, 0).view, log);
  EXPECT_EQ(log.text(), "rejected a block whose slots differ from the stream's description; ");
}

}  // namespace
}  // namespace kvda::tool
