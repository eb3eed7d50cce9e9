// Decoding of version-3 packet frames into ring sample words: the per-stream decode table (with
// everything derived from it once per stream, so a packet costs no per-slot decisions) and the
// frame decoders, a portable one, an SSE2 one and an AVX2 one, which produce the same words.
#ifndef KVDA_DECODE_V3_H
#define KVDA_DECODE_V3_H

#include <cstdint>

#include "kvda.h"
#include "network/net_state.h"

// The AVX2 decoder is built for 64-bit x86 outside Windows: there GCC cannot keep spilled
// 256-bit registers aligned on the stack.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define KVDA_HAVE_AVX2_DECODER 1
#endif

namespace kvda::net {

constexpr int kFramesPerPacket = 64;
constexpr int kMaxStreamSlots = 8;
constexpr int kPacketHeaderBytes = 10;  // sequence number and slot-mask word
// 64 frames of the widest layout (8 sample words and 2 extension words of 16 bits).
constexpr int kPacketBodyBytes = kFramesPerPacket * (kMaxStreamSlots + 2) * 2;

// The decoders read a whole body's worth of bytes whatever the datagram's length, so the receive
// buffer must hold header and body; the SSE2 decoder's 16-byte load of the last frame's sample
// words must stay inside a body.
static_assert(kPacketHeaderBytes + kPacketBodyBytes <= kV3MaxDatagram, "receive size too small");
static_assert(kV3MaxDatagram <= static_cast<int>(sizeof pktbuf64), "receive buffer too small");
static_assert((kFramesPerPacket - 1) * 2 * (kMaxStreamSlots + 2) + 16 <= kPacketBodyBytes,
              "vector load leaves the body");

// Flag bits of a decode-table entry.
constexpr std::uint8_t kSlotDecimated = 1;
constexpr std::uint8_t kSlotActive = 2;
constexpr std::uint8_t kSlot18Bit = 4;

// Words written per packet at most: two loss marker pairs (a GAP_UNKNOWN and a LOST_PACKET), a
// sync marker pair, one external-sync marker pair per frame and one data word per slot and frame.
constexpr int kMaxLeadWords = 2 * 2;
constexpr int kMaxPacketWords =
    kMaxLeadWords + 2 + 2 * kFramesPerPacket + kMaxStreamSlots * kFramesPerPacket;

// A value-initialised table (all zero) is the empty table: no active slot.
struct V3Table {
  // The decode table proper, one entry per slot: kSlot* flags and num_channels - 1.
  std::uint8_t flags[kMaxStreamSlots];
  std::uint8_t chmask[kMaxStreamSlots];

  // Derived by finish_table. A lane is an active slot; lane j takes sample word j of a frame.
  int lanes;
  int data_words;  // data words of one packet
  bool decimated;  // some lane skips odd frames
  bool avx2;       // decode with decode_frames_avx2: no decimated lane and the CPU has AVX2
  int odd_lanes;   // lanes written in odd frames, and which
  std::uint8_t odd_lane[kMaxStreamSlots];
  std::uint8_t slot[kMaxStreamSlots];        // lane -> slot number
  std::uint8_t lane_flags[kMaxStreamSlots];  // lane -> kSlot* flags
  // Slot and channel bits of lane j's data word in frame f (zero for unused lanes).
  alignas(16) std::uint32_t base[kFramesPerPacket][kMaxStreamSlots];
  // The same bits as the upper halves of the words (the lower halves are zero), for the SSE2
  // decoder, which joins them to the codes' upper bits before widening to 32 bits.
  alignas(16) std::uint16_t base_hi[kFramesPerPacket][kMaxStreamSlots];
  // Per-lane multipliers of the SSE2 decoder (see decode_v3_sse2.cpp), zero for unused lanes.
  alignas(16) std::uint16_t code_mul[kMaxStreamSlots];
  alignas(16) std::uint16_t ext_low_half[kMaxStreamSlots];  // 0xFFFF: extension bits in word K
  alignas(16) std::uint16_t ext_mul[kMaxStreamSlots];
  alignas(16) std::uint16_t ext_div[kMaxStreamSlots];
  // The data words of a packet whose body is all zero bytes (codes 0, so only the slot and
  // channel bits), in ring order: what a lost packet is filled with.
  std::uint32_t zero_words[kFramesPerPacket * kMaxStreamSlots];
};

// Rebuilds the table for a new stream: clears every slot's active bit, sets the entry of every
// slot in slot_mask from its record and derives the rest. Returns K, the number of slots in the
// mask (whether active or not), which fixes the frame width K + 2.
int build_table(V3Table &table, std::uint16_t slot_mask, const kvda_slot_t records[8]);

// Derives the lane fields from flags and chmask.
void finish_table(V3Table &table);

// Big-endian fields of the stream.
inline std::uint32_t be16_at(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}
inline std::uint64_t be64_at(const std::uint8_t *p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v = v << 8 | p[i];
  }
  return v;
}

// Decode the 64 frames at `body` (kPacketBodyBytes readable bytes, frame width K + 2 words) into
// data words and external-sync marker pairs at `out`, which has room for kMaxPacketWords.
// *level_state is the external-sync state (-1 none seen, 0 low, 0x8000 high) and is updated.
// Return one past the last word written; nothing at or beyond it is touched.
std::uint32_t *decode_frames_scalar(const std::uint8_t *body, int K, const V3Table &table,
                                    int *level_state, std::uint32_t *out);
#if defined(__SSE2__)
std::uint32_t *decode_frames_sse2(const std::uint8_t *body, int K, const V3Table &table,
                                  int *level_state, std::uint32_t *out);
#endif
#if defined(KVDA_HAVE_AVX2_DECODER)
// Only on a CPU where cpu_has_avx2(); a table with decimated lanes goes to the SSE2 decoder.
std::uint32_t *decode_frames_avx2(const std::uint8_t *body, int K, const V3Table &table,
                                  int *level_state, std::uint32_t *out);
bool cpu_has_avx2();
#endif

// The fastest decoder this build and this CPU have for the table.
inline std::uint32_t *decode_frames(const std::uint8_t *body, int K, const V3Table &table,
                                    int *level_state, std::uint32_t *out) {
#if defined(KVDA_HAVE_AVX2_DECODER)
  if (table.avx2) return decode_frames_avx2(body, K, table, level_state, out);
#endif
#if defined(__SSE2__)
  return decode_frames_sse2(body, K, table, level_state, out);
#else
  return decode_frames_scalar(body, K, table, level_state, out);
#endif
}

// External-sync level of a frame whose extension words start at x: bit 15 of the first one.
inline int frame_level(const std::uint8_t *x) {
  return (x[0] & 0x80) != 0 ? 0x8000 : 0;
}

// Sample-word values of the ring.
constexpr std::uint32_t kMarkerWord = KVDA_MARKER;
constexpr std::uint32_t kSyncPayload = KVDA_MARKER_SYNC;
constexpr std::uint32_t kExtLowPayload = KVDA_MARKER_EXT_LOW;
constexpr std::uint32_t kExtHighPayload = KVDA_MARKER_EXT_HIGH;
constexpr std::uint32_t kLostPacketPayload = KVDA_MARKER_LOST_PACKET;
constexpr std::uint32_t kGapUnknownPayload = KVDA_MARKER_GAP_UNKNOWN;

}  // namespace kvda::net

#endif
