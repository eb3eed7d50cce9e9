// The data messages of `kvda serve` as bytes: a fixed little-endian header, the markers and one
// part per slot (docs/serve-wire-format.md is the page that describes them). Pure encoding and
// decoding, no sockets: the server encodes, subscribers decode untrusted bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvda/reader.h"

namespace kvda::wire {

constexpr uint8_t kMagic[4] = {'K', 'V', 'D', 'S'};
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 264;
constexpr size_t kMaxSlots = 8;
constexpr size_t kSlotEntrySize = 16;
constexpr size_t kSlotEntriesOffset = 136;
constexpr size_t kMarkerSize = 24;
constexpr int kMaxChannels = 32;

enum class MessageKind : uint8_t { block = 1, description = 2 };

// Header flags.
constexpr uint8_t kEndOfStream = 0x01;  // the last block of its run
constexpr uint8_t kCodes = 0x02;        // slot parts hold uint32 codes, else float32 values

// Why a run ended, in its last block.
enum class EndReason : uint8_t {
  none = 0,         // not a last block
  stopped = 1,      // a stop request on the control socket
  shutdown = 2,     // the server was told to end (SIGINT, SIGTERM)
  rack_lost = 3,    // the rack's control connection is gone (another client took the rack)
  rack_silent = 4,  // the rack stopped sending while acquisition ran
  failed = 5,       // the library refused to go on
};
constexpr uint8_t kLastEndReason = 5;
const char *end_reason_name(EndReason reason);

struct SlotEntry {
  uint8_t slot = 0;
  uint8_t channels = 0;
  uint32_t rows = 0;
  uint64_t first_row = 0;
};

struct Header {
  MessageKind kind = MessageKind::block;
  uint8_t flags = 0;
  EndReason end_reason = EndReason::none;
  uint8_t slot_count = 0;
  uint32_t run = 0;
  uint64_t stream_id = 0;
  uint64_t sequence = 0;
  uint64_t first_frame = 0;
  uint64_t frames = 0;
  int64_t host_time_ns = 0;
  reader::GapCounts gaps;
  uint32_t marker_count = 0;
  int64_t packets = 0;
  uint32_t lost_packets = 0;
  uint32_t out_of_order = 0;
  std::array<uint32_t, 4> status{};
  uint64_t backlog_frames = 0;
  double backlog_ring_share = 0;
  std::array<SlotEntry, kMaxSlots> slots{};

  bool end_of_stream() const { return (flags & kEndOfStream) != 0; }
  bool codes() const { return (flags & kCodes) != 0; }
};

void encode_header(const Header &header, uint8_t out[kHeaderSize]);
// False, with the reason in *error, for bytes that are not a header of this version.
bool decode_header(const uint8_t *data, size_t size, Header *header, std::string *error);

// One message part: bytes owned by someone else.
struct Part {
  const uint8_t *data = nullptr;
  size_t size = 0;
};

// The why of a run's last block, as text, is at most this long.
constexpr size_t kMaxEndMessage = 4096;

// A block message: the encoder keeps its buffers between blocks. A run's last block has one
// more part: why the run ended, as UTF-8 text.
struct BlockMessage {
  std::array<uint8_t, kHeaderSize> header{};
  std::vector<uint8_t> markers;
  std::vector<std::vector<uint8_t>> slots;
  bool last = false;
  std::string end_message;
  size_t part_count() const { return 2 + slots.size() + (last ? 1 : 0); }
  Part part(size_t i) const;
};

// What the server knows of a block beyond the reader's Block.
struct BlockContext {
  uint64_t stream_id = 0;
  uint32_t run = 0;
  bool codes = false;  // send the codes, else the values (which the block must hold)
  EndReason end = EndReason::none;
  std::string end_message;  // for a last block
  int64_t host_time_ns = 0;
  const std::vector<reader::SlotLayout> *slots = nullptr;
};

void encode_block(const reader::Block &block, const BlockContext &context, BlockMessage *out);

// A description message: the header and the stream's description as JSON text.
void encode_description_header(uint64_t stream_id, uint32_t run, int64_t host_time_ns,
                               uint8_t out[kHeaderSize]);

// A block message decoded from untrusted parts: the slot parts stay where they are.
struct BlockView {
  Header header;
  std::vector<reader::Marker> markers;
  std::vector<Part> slots;  // rows x channels little-endian uint32 or float32 each
  std::string end_message;  // a last block's why
  float value(size_t slot_index, size_t i) const;
  uint32_t code(size_t slot_index, size_t i) const;
};

// Checks sizes, counts and markers against the header; false with a reason otherwise.
bool decode_block(const Part *parts, size_t count, BlockView *view, std::string *error);

}  // namespace kvda::wire
