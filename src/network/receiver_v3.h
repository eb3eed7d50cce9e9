// The version-3 receiver's pieces below the socket: the stream's state, the handling of one
// datagram (stream take-up, status packets, short, late and far-ahead packets, gap fill) and
// process_packet, which decodes one packet into the ring and publishes it. Receiver thread only;
// tests drive them with byte fixtures.
#ifndef KVDA_RECEIVER_V3_H
#define KVDA_RECEIVER_V3_H

#include <cstdint>

#include "network/decode_v3.h"

namespace kvda::net {

// Consecutive late packets after which the receiver gives up the sequence it expects and takes
// the stream up again at the rack's sequence (the expected one was set by a datagram whose
// sequence number the rack's stream does not follow).
constexpr int kLateRunRetake = 8;

// A status packet's length: header and four 16-bit counters.
constexpr int kStatusPacketBytes = kPacketHeaderBytes + 8;

// What the receiver keeps about the stream it follows. Value-initialise it (V3Stream s{}): that
// is the state at thread start, expected sequence 0, K 0 and an empty table, nothing held.
struct V3Stream {
  std::uint64_t expected;
  int K;
  V3Table table;
  int late_run;  // consecutive late data packets
  // A data packet too far ahead to be filled up to, kept back until the next data packet tells
  // whether the rack's stream goes on from it (then it is taken, after a GAP_UNKNOWN pair) or
  // from the expected sequence (then it is dropped as a stray).
  bool held;
  std::uint64_t held_seq;
  int held_length;
  std::uint8_t held_bytes[kPacketHeaderBytes + kPacketBodyBytes];
};

// Handles one datagram of `length` bytes that has arrived in `buf`. `buf` must hold
// kPacketHeaderBytes + kPacketBodyBytes readable bytes whatever the length (the decoders read a
// whole body); only the datagram's own bytes are taken as its content.
void handle_datagram_v3(V3Stream &stream, const std::uint8_t *buf, int length);

// The bytes of a data packet with K carried slots.
constexpr int packet_bytes(int K) {
  return kPacketHeaderBytes + kFramesPerPacket * 2 * (K + 2);
}

// Marker payloads that open a packet, before its sync marker (at most two).
struct LeadMarkers {
  int count;
  std::uint32_t payload[2];
};

// Decodes the 64 frames at `body` (kPacketBodyBytes readable bytes, frame width K + 2 with K at
// most 8, as build_table returns it) at the write index, after the lead markers and a sync
// marker if one is asked for, then publishes index, frames and statistics.
void process_packet(const std::uint8_t *body, int K, const V3Table &table,
                    const LeadMarkers &lead = LeadMarkers{});

// The stand-in for a lost packet: the pair (KVDA_MARKER, KVDA_MARKER_LOST_PACKET) after the lead
// markers, then the words process_packet writes for a body of zero bytes.
void process_zero_packet(const V3Table &table, const LeadMarkers &lead = LeadMarkers{});

// How many zero packets a gap is filled with at most: enough to cover the ring once. A data
// packet further ahead than that is held back (see V3Stream).
std::uint64_t zero_fill_limit(const V3Table &table);

}  // namespace kvda::net

#endif
