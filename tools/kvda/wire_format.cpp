// Encoding and checking the data messages of `kvda serve` field by field in little-endian
// order, so that the bytes are the same whatever the host and the compiler's struct layout.
#include "wire_format.h"

#include <cstring>

namespace kvda::wire {
namespace {

void put8(uint8_t *p, uint8_t v) {
  p[0] = v;
}
// The low byte goes first: 0x1234 is stored as 34 12.
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Copies the bit pattern with memcpy, which avoids reading a double through an integer pointer,
// and then writes it in the same byte order as the integers.
void put_f64(uint8_t *p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put64(p, bits);
}

uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// Starts at the highest byte, so each shift makes room for the next lower one; the result does not
// depend on the host's byte order or on alignment.
uint32_t get32(const uint8_t *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | p[i];
  return v;
}
uint64_t get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = v << 8 | p[i];
  return v;
}
double get_f64(const uint8_t *p) {
  const uint64_t bits = get64(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Decided while compiling; put_words copies the whole array in one go when memory already has the
// order of the wire.
constexpr bool kLittleHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Four-byte words (codes or float32 bits) into a part in little-endian order.
template <typename T>
void put_words(const std::vector<T> &words, size_t n, std::vector<uint8_t> *out) {
  static_assert(sizeof(T) == 4, "four-byte samples");
  // The part is sized to exactly n words, whatever it held before. `words` must have at least n
  // elements, which is not checked here.
  out->resize(n * 4);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n == 0) return;
  if constexpr (kLittleHost) {
    std::memcpy(out->data(), words.data(), n * 4);
  } else {
    for (size_t i = 0; i < n; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &words[i], 4);
      put32(out->data() + 4 * i, bits);
    }
  }
}

// Returns false so that a check can report and leave in one statement. A caller that does not want
// the text may pass null.
bool fail(std::string *error, const std::string &why) {
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace

// These words also travel in the JSON description, where run_of looks the reason up by name, so
// changing one makes it unknown to subscribers built with the old word.
const char *end_reason_name(EndReason reason) {
  switch (reason) {
    case EndReason::none:
      return "none";
    case EndReason::stopped:
      return "stopped";
    case EndReason::shutdown:
      return "shutdown";
    case EndReason::rack_lost:
      return "rack_lost";
    case EndReason::rack_silent:
      return "rack_silent";
    case EndReason::failed:
      return "failed";
  }
  return "unknown";
}

void encode_header(const Header &h, uint8_t out[kHeaderSize]) {
  // Clears the bytes that no field covers, such as 84 to 87 and the third and fourth byte of each
  // slot entry, so that equal headers give equal bytes and nothing left in the buffer is sent.
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  put16(out + 4, kVersion);
  put16(out + 6, static_cast<uint16_t>(kHeaderSize));
  put8(out + 8, static_cast<uint8_t>(h.kind));
  put8(out + 9, h.flags);
  put8(out + 10, static_cast<uint8_t>(h.end_reason));
  put8(out + 11, h.slot_count);
  put32(out + 12, h.run);
  put64(out + 16, h.stream_id);
  put64(out + 24, h.sequence);
  put64(out + 32, h.first_frame);
  put64(out + 40, h.frames);
  put64(out + 48, static_cast<uint64_t>(h.host_time_ns));
  // Three gap counts are sent. The number of gaps of unknown length has no field; check_markers
  // recovers it from the markers.
  put64(out + 56, h.gaps.lost_frames);
  put64(out + 64, h.gaps.overrun_frames);
  put64(out + 72, h.gaps.invalid_frames);
  put32(out + 80, h.marker_count);
  put64(out + 88, static_cast<uint64_t>(h.packets));
  put32(out + 96, h.lost_packets);
  put32(out + 100, h.out_of_order);
  for (size_t i = 0; i < 4; ++i)
    put32(out + 104 + 4 * i, h.status[i]);
  put64(out + 120, h.backlog_frames);
  put_f64(out + 128, h.backlog_ring_share);
  // All the entries are written whatever slot_count says, which keeps the header at one size.
  for (size_t i = 0; i < kMaxSlots; ++i) {
    uint8_t *e = out + kSlotEntriesOffset + kSlotEntrySize * i;
    const SlotEntry &s = h.slots[i];
    put8(e, s.slot);
    put8(e + 1, s.channels);
    put32(e + 4, s.rows);
    put64(e + 8, s.first_row);
  }
}

bool decode_header(const uint8_t *p, size_t size, Header *h, std::string *error) {
  // The fixed start has to be there before it is read: the magic, the version and the header's
  // size take the first 8 bytes.
  if (size < 8) return fail(error, "a header part of " + std::to_string(size) + " bytes");
  if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return fail(error, "not a kvda serve message");
  const uint16_t version = get16(p + 4);
  if (version != kVersion) {
    return fail(error, "message format version " + std::to_string(version) +
                           ", this program reads " + std::to_string(kVersion));
  }
  const uint16_t header_size = get16(p + 6);
  // A longer header is accepted and its extra bytes are passed over; a shorter one is refused.
  // Together the two tests guarantee kHeaderSize readable bytes, on which all the fixed offsets
  // below depend.
  if (header_size < kHeaderSize || size < header_size) {
    return fail(error, "a header of " + std::to_string(header_size) + " bytes in a part of " +
                           std::to_string(size));
  }
  const uint8_t kind = p[8];
  // The kind, the end reason and the slot count are checked as plain bytes before they become enum
  // values or loop bounds. Nothing is written to *h until they pass, so a refused header leaves it
  // unchanged.
  if (kind != static_cast<uint8_t>(MessageKind::block) &&
      kind != static_cast<uint8_t>(MessageKind::description)) {
    return fail(error, "unknown message kind " + std::to_string(kind));
  }
  if (p[10] > kLastEndReason) return fail(error, "unknown end reason " + std::to_string(p[10]));
  if (p[11] > kMaxSlots) return fail(error, std::to_string(p[11]) + " slots");
  h->kind = static_cast<MessageKind>(kind);
  h->flags = p[9];
  h->end_reason = static_cast<EndReason>(p[10]);
  h->slot_count = p[11];
  h->run = get32(p + 12);
  h->stream_id = get64(p + 16);
  h->sequence = get64(p + 24);
  h->first_frame = get64(p + 32);
  h->frames = get64(p + 40);
  h->host_time_ns = static_cast<int64_t>(get64(p + 48));
  h->gaps.lost_frames = get64(p + 56);
  h->gaps.overrun_frames = get64(p + 64);
  h->gaps.invalid_frames = get64(p + 72);
  h->marker_count = get32(p + 80);
  h->packets = static_cast<int64_t>(get64(p + 88));
  h->lost_packets = get32(p + 96);
  h->out_of_order = get32(p + 100);
  for (size_t i = 0; i < 4; ++i)
    h->status[i] = get32(p + 104 + 4 * i);
  h->backlog_frames = get64(p + 120);
  h->backlog_ring_share = get_f64(p + 128);
  // Entries beyond slot_count are read too but not judged; decode_block checks the ones in use.
  for (size_t i = 0; i < kMaxSlots; ++i) {
    const uint8_t *e = p + kSlotEntriesOffset + kSlotEntrySize * i;
    SlotEntry &s = h->slots[i];
    s.slot = e[0];
    s.channels = e[1];
    s.rows = get32(e + 4);
    s.first_row = get64(e + 8);
  }
  return true;
}

// Fixes the order of the parts that decode_block expects. With three slots, part 0 is the header,
// 1 the markers, 2 to 4 the slots and 5 the end message. The result points into this BlockMessage
// and holds only while that is unchanged.
Part BlockMessage::part(size_t i) const {
  if (i == 0) return {header.data(), header.size()};
  if (i == 1) return {markers.data(), markers.size()};
  if (i == 2 + slots.size()) {
    return {reinterpret_cast<const uint8_t *>(end_message.data()), end_message.size()};
  }
  const std::vector<uint8_t> &s = slots[i - 2];
  return {s.data(), s.size()};
}

void encode_block(const reader::Block &block, const BlockContext &c, BlockMessage *out) {
  Header h;
  h.kind = MessageKind::block;
  // The end flag follows from the end reason, so in a block encoded here the two agree.
  h.flags =
      static_cast<uint8_t>((c.end != EndReason::none ? kEndOfStream : 0) | (c.codes ? kCodes : 0));
  h.end_reason = c.end;
  h.slot_count = static_cast<uint8_t>(block.slots.size());
  h.run = c.run;
  h.stream_id = c.stream_id;
  h.sequence = block.sequence;
  h.first_frame = block.first_frame;
  h.frames = block.frames;
  h.host_time_ns = c.host_time_ns;
  h.gaps = block.gaps;
  h.marker_count = static_cast<uint32_t>(block.markers.size());
  h.packets = block.stats.packets;
  h.lost_packets = block.stats.lost_packets;
  h.out_of_order = block.stats.out_of_order;
  h.status = {block.stats.status1, block.stats.status2, block.stats.status3, block.stats.status4};
  h.backlog_frames = block.backlog.frames;
  h.backlog_ring_share = block.backlog.ring_share;
  // Resizing keeps the buffers of the slots that remain, so a BlockMessage used again for blocks
  // of the same shape need not allocate them anew.
  out->slots.resize(block.slots.size());
  for (size_t i = 0; i < block.slots.size() && i < kMaxSlots; ++i) {
    const reader::SlotRows &rows = block.slots[i];
    // The block's slots and the context's layouts are paired by index, so c.slots must list the
    // same slots in the same order.
    const reader::SlotLayout &layout = (*c.slots)[i];
    h.slots[i] = {static_cast<uint8_t>(layout.slot), static_cast<uint8_t>(layout.channels),
                  static_cast<uint32_t>(rows.rows), rows.first_row};
    // Counts samples over all channels: 32 rows of 8 channels are 256 words, or 1024 bytes.
    const size_t n = rows.rows * static_cast<size_t>(layout.channels);
    if (c.codes) {
      put_words(rows.codes, n, &out->slots[i]);
    } else {
      put_words(rows.values, n, &out->slots[i]);
    }
  }
  // Has to wait until the loop has filled in the slot entries.
  encode_header(h, out->header.data());
  out->last = c.end != EndReason::none;
  // Cut to the limit because decode_block refuses the whole block for a longer message.
  out->end_message = out->last ? c.end_message.substr(0, kMaxEndMessage) : "";
  // Filled with zeros first, since only the first 17 bytes of each marker are written below.
  out->markers.assign(block.markers.size() * kMarkerSize, 0);
  for (size_t i = 0; i < block.markers.size(); ++i) {
    uint8_t *m = out->markers.data() + kMarkerSize * i;
    put64(m, block.markers[i].frame);
    put64(m + 8, block.markers[i].frames);
    put8(m + 16, static_cast<uint8_t>(block.markers[i].kind));
  }
}

// The remaining header fields keep their defaults; the description itself travels as the second
// part of the message.
void encode_description_header(uint64_t stream_id, uint32_t run, int64_t host_time_ns,
                               uint8_t out[kHeaderSize]) {
  Header h;
  h.kind = MessageKind::description;
  h.run = run;
  h.stream_id = stream_id;
  h.host_time_ns = host_time_ns;
  encode_header(h, out);
}

// A float sample is the same four bytes as a code, so it goes through code for the byte order and
// only reinterprets the bits.
float BlockView::value(size_t slot_index, size_t i) const {
  const uint32_t bits = code(slot_index, i);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Reads byte by byte, so the part needs no alignment. The indices are not checked: slot_index must
// be a slot of the view and i less than its rows times its channels.
uint32_t BlockView::code(size_t slot_index, size_t i) const {
  return get32(slots[slot_index].data + 4 * i);
}

namespace {

// The markers must stand in the block and agree with its gap counts; the gaps of unknown length,
// which the header does not count, are counted into it from the markers.
bool check_markers(Header &h, const Part &part, std::vector<reader::Marker> *markers,
                   std::string *error) {
  // Quotient and remainder together require the exact size without a product that might overflow.
  if (part.size / kMarkerSize != h.marker_count || part.size % kMarkerSize != 0) {
    return fail(error, "a marker part of " + std::to_string(part.size) + " bytes for " +
                           std::to_string(h.marker_count) + " markers");
  }
  // Cannot wrap, because decode_block limits both numbers before it calls this.
  const uint64_t end = h.first_frame + h.frames;
  reader::GapCounts gaps;
  markers->clear();
  for (uint32_t i = 0; i < h.marker_count; ++i) {
    const uint8_t *m = part.data + kMarkerSize * i;
    reader::Marker marker;
    marker.frame = get64(m);
    marker.frames = get64(m + 8);
    if (m[16] >= reader::kMarkerKinds) return fail(error, "unknown marker kind");
    marker.kind = static_cast<reader::MarkerKind>(m[16]);
    // A block of no frames has no room for a marker, so any marker in it is refused here.
    if (marker.frame < h.first_frame || marker.frame >= end) {
      return fail(error, "a marker outside its block");
    }
    if (marker.kind == reader::MarkerKind::lost_unknown) {
      if (marker.frames != 0) return fail(error, "a gap of unknown length with a length");
      gaps.add(marker.kind, 0);
    } else if (reader::is_gap(marker.kind)) {
      // Compared with the space that is left, because adding a huge length to the position could
      // wrap. In a block of frames 256 to 511, a gap at frame 500 may be at most 12 frames long.
      if (marker.frames == 0 || marker.frames > end - marker.frame) {
        return fail(error, "a gap that does not fit its block");
      }
      gaps.add(marker.kind, marker.frames);
    } else if (marker.frames != 0) {
      return fail(error, "a point marker with a length");
    }
    markers->push_back(marker);
  }
  // The header's counts are held against sums made from the markers, so a receiver can use either
  // and get the same losses.
  if (gaps.lost_frames != h.gaps.lost_frames || gaps.overrun_frames != h.gaps.overrun_frames ||
      gaps.invalid_frames != h.gaps.invalid_frames) {
    return fail(error, "gap counts that differ from the block's gap markers");
  }
  h.gaps.unknown_gaps = gaps.unknown_gaps;
  return true;
}

}  // namespace

bool decode_block(const Part *parts, size_t count, BlockView *view, std::string *error) {
  if (count == 0) return fail(error, "an empty message");
  Header &h = view->header;
  if (!decode_header(parts[0].data, parts[0].size, &h, error)) return false;
  if (h.kind != MessageKind::block) return fail(error, "not a block message");
  // For example, three slots and the end of the stream make 2 + 3 + 1 = 6 parts.
  const size_t expected = 2 + static_cast<size_t>(h.slot_count) + (h.end_of_stream() ? 1 : 0);
  if (count != expected) {
    return fail(error, std::to_string(count) + " parts for " + std::to_string(h.slot_count) +
                           " slots" + (h.end_of_stream() ? " and the end" : ""));
  }
  // The view may be reused from an earlier block, so its old contents are cleared. After a failure
  // it can be partly filled and is meaningful only when this returns true.
  view->end_message.clear();
  if (h.end_of_stream()) {
    const Part &why = parts[count - 1];
    if (why.size > kMaxEndMessage) return fail(error, "an end message that is too long");
    view->end_message.assign(reinterpret_cast<const char *>(why.data), why.size);
  }
  // A block spans at most a few seconds of the fastest clock; anything near the limits of the
  // counters is not a block.
  constexpr uint64_t kMaxFrames = 1ull << 32;
  // Must come before check_markers, which adds the two numbers. The limits of 2^32 and 2^62 keep
  // that sum far from overflowing.
  if (h.frames > kMaxFrames || h.first_frame > (1ull << 62)) {
    return fail(error, "a block of impossible length");
  }
  if (!check_markers(h, parts[1], &view->markers, error)) return false;
  view->slots.clear();
  for (size_t i = 0; i < h.slot_count; ++i) {
    const SlotEntry &s = h.slots[i];
    // Strictly rising numbers exclude duplicates and give the order that StreamTracker relies on
    // when it compares slots by index.
    if (s.slot >= kMaxSlots || (i > 0 && s.slot <= h.slots[i - 1].slot)) {
      return fail(error, "slot numbers out of order");
    }
    if (s.channels < 1 || s.channels > kMaxChannels) {
      return fail(error,
                  std::to_string(s.channels) + " channels in slot " + std::to_string(s.slot));
    }
    if (s.rows > h.frames + 1) return fail(error, "more rows than frames");
    // The cast widens the product to 64 bits before it is formed. A slot of 32 rows and 8 channels
    // must have a part of exactly 1024 bytes, which is what makes the unchecked reads in
    // BlockView::code stay inside it.
    const uint64_t bytes = static_cast<uint64_t>(s.rows) * s.channels * 4;
    if (parts[2 + i].size != bytes) {
      return fail(error, "slot " + std::to_string(s.slot) + ": a part of " +
                             std::to_string(parts[2 + i].size) + " bytes for " +
                             std::to_string(s.rows) + " rows");
    }
    // Only the pointer and the size are kept, so the view is valid as long as the caller's message
    // buffers are.
    view->slots.push_back(parts[2 + i]);
  }
  return true;
}

}  // namespace kvda::wire
