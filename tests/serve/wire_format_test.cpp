// The data messages byte for byte: every field of the header, slot entries and markers stands
// where the page docs/serve-wire-format.md says (its tables are read here and must cover every
// byte), in little-endian order; decoding gives back what was encoded, and messages that do not
// hold together are refused with a reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "wire_format.h"

namespace kvda::tool {
namespace {

// Encodes messages with known contents and compares the bytes with tables read from the format
// page at run time, so that a change to the layout or to the page alone fails. doc_table turns a
// table into rows, expect_covers checks that they leave no hole, and little_endian reads a field
// at the offset a row gives. sample_header and SampleBlock supply the input. Further tests decode
// encoded messages again and spoil good ones, a fresh one for each case.
struct Row {
  size_t offset, size;
  std::string type, field, meaning;
};

// Strips spaces only. A cell of nothing but spaces has no first character to find and gives an
// empty string.
std::string trim(const std::string &s) {
  const size_t a = s.find_first_not_of(' ');
  const size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The rows of the table under the heading that starts with `heading`.
std::vector<Row> doc_table(const std::string &heading) {
  // KVDA_SOURCE_DIR has to be a string the build defines. A page that cannot be opened gives no
  // rows, which the callers notice.
  std::ifstream in(std::string(KVDA_SOURCE_DIR) + "/docs/serve-wire-format.md");
  std::string line;
  bool in_section = false;
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    // rfind with position 0 is a starts-with test. Once rows have been collected the next heading
    // of whatever level ends the search, so a later section whose heading begins the same way adds
    // nothing.
    if (line.rfind("#", 0) == 0) {
      if (in_section && !rows.empty()) break;
      in_section = line.rfind(heading, 0) == 0;
      continue;
    }
    if (!in_section || line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cells;
    // The leading bar is dropped first, or the first cell would be empty and the offset would sit
    // in the second. "| 8 | 1 | u8 | kind | text |" gives the cells 8, 1, u8, kind and text.
    std::stringstream s(line.substr(1));
    std::string cell;
    while (std::getline(s, cell, '|'))
      cells.push_back(trim(cell));
    // The column titles and the dashed line below them do not start with a digit, so only rows
    // with an offset pass.
    if (cells.size() < 4 || cells[0].empty() ||
        !std::isdigit(static_cast<unsigned char>(cells[0][0]))) {
      continue;
    }
    rows.push_back({std::stoul(cells[0]), std::stoul(cells[1]), cells[2], cells[3],
                    cells.size() > 4 ? cells[4] : ""});
  }
  return rows;
}

// The table describes `total` bytes, each exactly once, in order.
void expect_covers(const std::vector<Row> &rows, size_t total) {
  size_t at = 0;
  for (const Row &r : rows) {
    EXPECT_EQ(r.offset, at) << r.field;
    // Goes on from the offset the page gives, not from the expected one, so a single hole is
    // reported once and does not make the following rows fail too.
    at = r.offset + r.size;
  }
  EXPECT_EQ(at, total);
}

// Starts at the last byte, the most significant one: {0x34, 0x12} gives 0x12 and then 0x1234. n
// must not exceed 8, or the high bytes would be shifted out.
uint64_t little_endian(const uint8_t *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;)
    v = v << 8 | p[i];
  return v;
}

// The double's bit pattern as an integer, so that it can be compared like the other fields; memcpy
// does this without breaking the aliasing rules.
uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The wide fields mostly hold bytes that differ from each other, so a wrong byte order or a
// shifted offset changes the number read back.
wire::Header sample_header() {
  wire::Header h;
  h.kind = wire::MessageKind::block;
  h.flags = wire::kEndOfStream | wire::kCodes;
  h.end_reason = wire::EndReason::rack_lost;
  h.slot_count = 2;
  h.run = 0x01020304;
  h.stream_id = 0x1122334455667788;
  h.sequence = 0x0A0B0C0D0E0F1011;
  h.first_frame = 0x2000000000001000;
  h.frames = 4096;
  // Negative on purpose: the field is signed, and the test expects its two's complement bits.
  h.host_time_ns = -123456789;
  h.gaps.lost_frames = 64;
  h.gaps.overrun_frames = 128;
  h.gaps.invalid_frames = 192;
  h.marker_count = 3;
  h.packets = 0x7766554433221100;
  h.lost_packets = 0xA1A2A3A4;
  h.out_of_order = 0xB1B2B3B4;
  h.status = {0xC1, 0xC2, 0xC3, 0xC4};
  h.backlog_frames = 0x1234;
  h.backlog_ring_share = 0.375;
  h.slots[0] = {3, 16, 0x00ABCDEF, 0x0102030405060708};
  h.slots[1] = {7, 4, 5, 6};
  return h;
}

TEST(WireFormat, HeaderFieldsStandWhereThePageSays) {
  const wire::Header h = sample_header();
  // Keyed by the field names in the page. A field added there needs an entry here, and its value
  // must follow from sample_header.
  const std::map<std::string, uint64_t> want = {
      {"magic", 0x5344564B},  // "KVDS"
      {"version", 1},
      {"header_size", 264},
      {"kind", 1},
      {"flags", 3},
      {"end_reason", 3},
      {"slot_count", 2},
      {"run", h.run},
      {"stream_id", h.stream_id},
      {"sequence", h.sequence},
      {"first_frame", h.first_frame},
      {"frames", h.frames},
      {"host_time_ns", static_cast<uint64_t>(h.host_time_ns)},
      {"lost_frames", 64},
      {"overrun_frames", 128},
      {"invalid_frames", 192},
      {"marker_count", 3},
      {"reserved", 0},
      {"packets", static_cast<uint64_t>(h.packets)},
      {"lost_packets", h.lost_packets},
      {"out_of_order", h.out_of_order},
      {"status1", 0xC1},
      {"status2", 0xC2},
      {"status3", 0xC3},
      {"status4", 0xC4},
      {"backlog_frames", 0x1234},
      {"backlog_ring_share", bits(0.375)},
  };
  uint8_t bytes[wire::kHeaderSize];
  wire::encode_header(h, bytes);
  const std::vector<Row> rows = doc_table("### Header");
  ASSERT_FALSE(rows.empty()) << "no header table in the page";
  expect_covers(rows, wire::kHeaderSize);
  for (const Row &r : rows) {
    // Wider than the 8 bytes little_endian can take, so only its place and size are checked here:
    // 8 entries of 16 bytes from offset 136 end at 264, the header's size. The entries have their
    // own test.
    if (r.field == "slots") {
      EXPECT_EQ(r.offset, wire::kSlotEntriesOffset);
      EXPECT_EQ(r.size, wire::kMaxSlots * wire::kSlotEntrySize);
      continue;
    }
    ASSERT_LE(r.size, 8u) << r.field;
    // Has to stop the test, because want.at() below would throw for an unknown name.
    ASSERT_EQ(want.count(r.field), 1u)
        << "the page names a field the test does not know: " << r.field;
    EXPECT_EQ(little_endian(bytes + r.offset, r.size), want.at(r.field)) << r.field;
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), 4), "KVDS");
}

TEST(WireFormat, SlotEntriesStandWhereThePageSays) {
  const wire::Header h = sample_header();
  uint8_t bytes[wire::kHeaderSize];
  wire::encode_header(h, bytes);
  const std::vector<Row> rows = doc_table("### Slot entry");
  ASSERT_FALSE(rows.empty());
  expect_covers(rows, wire::kSlotEntrySize);
  // Runs over the unused entries as well, so the encoder has to write those with the default
  // values and not leave old bytes of the buffer.
  for (size_t i = 0; i < wire::kMaxSlots; ++i) {
    const wire::SlotEntry &e = h.slots[i];
    const std::map<std::string, uint64_t> want = {{"slot", e.slot},
                                                  {"channels", e.channels},
                                                  {"reserved", 0},
                                                  {"rows", e.rows},
                                                  {"first_row", e.first_row}};
    const uint8_t *entry = bytes + wire::kSlotEntriesOffset + wire::kSlotEntrySize * i;
    for (const Row &r : rows) {
      ASSERT_EQ(want.count(r.field), 1u) << r.field;
      EXPECT_EQ(little_endian(entry + r.offset, r.size), want.at(r.field))
          << "entry " << i << " " << r.field;
    }
  }
}

// A block of two slots (values), its markers and their parts, byte for byte.
struct SampleBlock {
  std::vector<reader::SlotLayout> slots;
  reader::Block block;
  // The block spans frames 640 to 704, and both markers lie inside it. Slot 1 has 2 rows of 2
  // channels, so 4 samples; slot 4 has a single one. The decoder checks these relations, so a
  // change to one number may need others changed with it.
  SampleBlock() {
    reader::SlotLayout a, b;
    a.slot = 1;
    a.channels = 2;
    b.slot = 4;
    b.channels = 1;
    slots = {a, b};
    block.sequence = 9;
    block.first_frame = 640;
    block.frames = 64;
    block.slots.resize(2);
    block.slots[0].first_row = 10;
    block.slots[0].rows = 2;
    // The missing sample stands at the same index in codes and values, since a message carries one
    // or the other.
    block.slots[0].codes = {1, 2, 3, reader::kMissingCode};
    block.slots[0].values = {1.5f, -2.0f, 0.25f, std::nanf("")};
    block.slots[1].first_row = 20;
    block.slots[1].rows = 1;
    block.slots[1].codes = {0x00ABCDEF};
    block.slots[1].values = {3.0f};
    block.markers = {{650, reader::MarkerKind::ext_high, 0}, {660, reader::MarkerKind::lost, 4}};
    // Must equal the frames of the lost marker above, as the decoder refuses a header whose gap
    // counts disagree with its markers.
    block.gaps.lost_frames = 4;
    block.stats.packets = 5;
  }
};

TEST(WireFormat, MarkersAndSlotPartsStandWhereThePageSays) {
  SampleBlock s;
  wire::BlockContext c;
  c.stream_id = 77;
  c.run = 2;
  c.slots = &s.slots;
  wire::BlockMessage m;
  wire::encode_block(s.block, c, &m);
  // The header, the markers and one part for each of the two slots; a block that does not end the
  // stream has no fifth part.
  ASSERT_EQ(m.part_count(), 4u);

  const std::vector<Row> rows = doc_table("### Marker");
  ASSERT_FALSE(rows.empty());
  expect_covers(rows, wire::kMarkerSize);
  ASSERT_EQ(m.markers.size(), 2 * wire::kMarkerSize);
  for (size_t i = 0; i < 2; ++i) {
    const reader::Marker &k = s.block.markers[i];
    const std::map<std::string, uint64_t> want = {{"frame", k.frame},
                                                  {"frames", k.frames},
                                                  {"kind", static_cast<uint64_t>(k.kind)},
                                                  {"reserved", 0}};
    for (const Row &r : rows) {
      ASSERT_EQ(want.count(r.field), 1u) << r.field;
      ASSERT_LE(r.size, 8u) << r.field;
      const uint8_t *p = m.markers.data() + wire::kMarkerSize * i + r.offset;
      EXPECT_EQ(little_endian(p, r.size), want.at(r.field)) << r.field;
    }
  }
  // Values as float32, row-major; NaN for the missing sample.
  const std::vector<uint8_t> slot1 = {0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00,
                                      0x00, 0xC0, 0x00, 0x00, 0x80, 0x3E};
  ASSERT_EQ(m.slots[0].size(), 16u);
  // Only the first three samples are compared as bytes. NaN has many bit patterns, so the fourth
  // is tested with isnan.
  EXPECT_EQ(std::vector<uint8_t>(m.slots[0].begin(), m.slots[0].begin() + 12), slot1);
  float missing;
  std::memcpy(&missing, m.slots[0].data() + 12, 4);
  EXPECT_TRUE(std::isnan(missing));
  EXPECT_EQ(m.slots[1], (std::vector<uint8_t>{0x00, 0x00, 0x40, 0x40}));

  // With codes instead: little-endian uint32, the missing code all ones.
  c.codes = true;
  // The same message object is filled again, so encoding must replace the earlier parts and not
  // append to them.
  wire::encode_block(s.block, c, &m);
  EXPECT_EQ(m.slots[0],
            (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(m.slots[1], (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0x00}));
  // Byte 9 holds the flags. Comparing the whole byte also shows that the end-of-stream bit is not
  // set.
  EXPECT_EQ(m.header[9], wire::kCodes);
}

// A Part is a pointer with a size, so the message has to outlive the list.
std::vector<wire::Part> parts_of(const wire::BlockMessage &m) {
  std::vector<wire::Part> p;
  for (size_t i = 0; i < m.part_count(); ++i)
    p.push_back(m.part(i));
  return p;
}

TEST(WireFormat, DecodingGivesBackTheBlock) {
  SampleBlock s;
  wire::BlockContext c;
  c.stream_id = 77;
  c.run = 2;
  c.end = wire::EndReason::stopped;
  c.end_message = "stopped by a stop request";
  c.host_time_ns = 42;
  c.slots = &s.slots;
  wire::BlockMessage m;
  wire::encode_block(s.block, c, &m);
  const std::vector<wire::Part> p = parts_of(m);
  // The four parts of an ordinary block and then the text of end_message.
  ASSERT_EQ(p.size(), 5u) << "a last block ends with the why";
  wire::BlockView v;
  std::string why;
  ASSERT_TRUE(wire::decode_block(p.data(), p.size(), &v, &why)) << why;
  EXPECT_EQ(v.header.stream_id, 77u);
  EXPECT_EQ(v.header.run, 2u);
  EXPECT_TRUE(v.header.end_of_stream());
  EXPECT_EQ(v.header.end_reason, wire::EndReason::stopped);
  EXPECT_EQ(v.end_message, "stopped by a stop request");
  EXPECT_EQ(v.header.sequence, 9u);
  EXPECT_EQ(v.header.first_frame, 640u);
  EXPECT_EQ(v.header.host_time_ns, 42);
  EXPECT_EQ(v.header.packets, 5);
  ASSERT_EQ(v.markers.size(), 2u);
  EXPECT_EQ(v.markers[1].kind, reader::MarkerKind::lost);
  EXPECT_EQ(v.markers[1].frames, 4u);
  ASSERT_EQ(v.slots.size(), 2u);
  EXPECT_EQ(v.header.slots[0].first_row, 10u);
  // The second argument counts samples row after row: with 2 channels, 1 is row 0, channel 1, and
  // 3 is row 1, channel 1, the missing one.
  EXPECT_EQ(v.value(0, 1), -2.0f);
  EXPECT_TRUE(std::isnan(v.value(0, 3)));
  EXPECT_EQ(v.value(1, 0), 3.0f);
}

// The page names every marker kind by its number as the reader does; a gap of unknown length
// comes through without frames and is counted in the decoded header.
TEST(WireFormat, MarkerKindsAreThePagesAndAGapOfUnknownLengthComesThrough) {
  const std::vector<Row> rows = doc_table("### Marker");
  std::string kinds;
  for (const Row &r : rows) {
    // The meaning cell of this row must hold the list and nothing else, because it is compared as
    // a whole with "number name" pairs joined by commas.
    if (r.field == "kind") kinds = r.meaning;
  }
  std::string want;
  for (int k = 0; k < reader::kMarkerKinds; ++k) {
    want += (k == 0 ? "" : ", ") + std::to_string(k) + " " +
            reader::marker_name(static_cast<reader::MarkerKind>(k));
  }
  EXPECT_EQ(kinds, want);

  SampleBlock s;
  s.block.markers.push_back({670, reader::MarkerKind::lost_unknown, 0});
  // Keeps the block's counts in step with the marker just added. Its length is unknown, so it
  // raises unknown_gaps and leaves lost_frames at 4.
  s.block.gaps.add(reader::MarkerKind::lost_unknown, 0);
  wire::BlockContext c;
  c.slots = &s.slots;
  wire::BlockMessage m;
  wire::encode_block(s.block, c, &m);
  const std::vector<wire::Part> p = parts_of(m);
  wire::BlockView v;
  std::string why;
  ASSERT_TRUE(wire::decode_block(p.data(), p.size(), &v, &why)) << why;
  ASSERT_EQ(v.markers.size(), 3u);
  EXPECT_EQ(v.markers[2].kind, reader::MarkerKind::lost_unknown);
  EXPECT_EQ(v.markers[2].frame, 670u);
  EXPECT_EQ(v.markers[2].frames, 0u);
  EXPECT_EQ(v.header.gaps.unknown_gaps, 1u);
  EXPECT_EQ(v.header.gaps.lost_frames, 4u);
}

// Each case spoils one thing of a good message; the decoder must refuse it.
TEST(WireFormat, MessagesThatDoNotHoldTogetherAreRefused) {
  SampleBlock s;
  wire::BlockContext c;
  c.slots = &s.slots;
  // The lambdas capture nothing, so they convert to this plain function pointer, and their auto
  // parameter becomes the list of parts.
  struct Case {
    const char *what;
    void (*spoil)(std::vector<std::vector<uint8_t>> &parts);
  };
  const Case cases[] = {
      {"short header", [](auto &p) { p[0].resize(100); }},
      {"bad magic", [](auto &p) { p[0][0] = 'X'; }},
      {"other version", [](auto &p) { p[0][4] = 2; }},
      {"header size too small",
       [](auto &p) {
         // The size takes two bytes, and 264 is stored as 08 01. Changing only the low byte would
         // give 356, which is not too small.
         p[0][6] = 100;
         p[0][7] = 0;
       }},
      {"unknown kind", [](auto &p) { p[0][8] = 9; }},
      {"description kind", [](auto &p) { p[0][8] = 2; }},
      {"unknown end reason", [](auto &p) { p[0][10] = 6; }},
      {"nine slots", [](auto &p) { p[0][11] = 9; }},
      {"a part missing", [](auto &p) { p.pop_back(); }},
      {"a part too many", [](auto &p) { p.push_back({}); }},
      {"a last block without its why",
       [](auto &p) {
         // Sets the end-of-stream flag and a reason but adds no part, so the text is absent.
         p[0][9] |= 1;
         p[0][10] = 1;
       }},
      {"marker part cut", [](auto &p) { p[1].resize(30); }},
      {"marker count too high", [](auto &p) { p[0][80] = 3; }},
      {"marker kind unknown",
       [](auto &p) { p[1][16] = static_cast<uint8_t>(reader::kMarkerKinds); }},
      {"gap of unknown length with a length",
       [](auto &p) {
         p[1][8] = 1;
         p[1][16] = static_cast<uint8_t>(reader::MarkerKind::lost_unknown);
       }},
      {"marker before the block",
       [](auto &p) {
         // Frame 650 is stored as 8A 02, so both bytes are cleared to get frame 0, which lies
         // before 640.
         p[1][0] = 0;
         p[1][1] = 0;
       }},
      {"gap past the block", [](auto &p) { p[1][24 + 8] = 200; }},
      {"point marker with a length", [](auto &p) { p[1][8] = 1; }},
      {"gap counts disagree", [](auto &p) { p[0][56] = 8; }},
      {"slot part short", [](auto &p) { p[2].resize(12); }},
      {"slot part long", [](auto &p) { p[3].resize(8); }},
      {"slots out of order", [](auto &p) { p[0][136 + 16] = 1; }},
      {"no channels", [](auto &p) { p[0][137] = 0; }},
      {"33 channels", [](auto &p) { p[0][137] = 33; }},
      {"more rows than frames", [](auto &p) { p[0][136 + 4] = 0xFF; }},
      {"impossible length", [](auto &p) { p[0][40 + 7] = 0x10; }},
  };
  for (const Case &k : cases) {
    wire::BlockMessage m;
    // Encoded anew for each case and then copied into vectors of its own, so that a case can
    // resize its parts and leaves nothing spoiled for the next.
    wire::encode_block(s.block, c, &m);
    std::vector<std::vector<uint8_t>> parts;
    for (size_t i = 0; i < m.part_count(); ++i) {
      const wire::Part p = m.part(i);
      parts.emplace_back(p.data, p.data + p.size);
    }
    k.spoil(parts);
    std::vector<wire::Part> p;
    for (const auto &b : parts)
      p.push_back({b.data(), b.size()});
    wire::BlockView v;
    std::string why;
    // That some reason is given is checked, not which one, so a case may also be refused by an
    // earlier check than the one it is named after.
    EXPECT_FALSE(wire::decode_block(p.data(), p.size(), &v, &why)) << k.what;
    EXPECT_FALSE(why.empty()) << k.what;
  }
}

// Uses decode_header directly, since decode_block refuses this kind. The stream id, run and host
// time all lie before byte 56, where the zeros have to begin.
TEST(WireFormat, DescriptionHeader) {
  uint8_t bytes[wire::kHeaderSize];
  wire::encode_description_header(0xABCDEF, 4, 99, bytes);
  wire::Header h;
  std::string why;
  ASSERT_TRUE(wire::decode_header(bytes, sizeof bytes, &h, &why)) << why;
  EXPECT_EQ(h.kind, wire::MessageKind::description);
  EXPECT_EQ(h.stream_id, 0xABCDEFu);
  EXPECT_EQ(h.run, 4u);
  EXPECT_EQ(h.host_time_ns, 99);
  EXPECT_EQ(h.slot_count, 0);
  // Everything past the fields it carries is zero.
  for (size_t i = 56; i < wire::kHeaderSize; ++i)
    ASSERT_EQ(bytes[i], 0) << i;
}

}  // namespace
}  // namespace kvda::tool
