// The version-3 receiver's pieces below the socket: the stream's state, the handling of one
// datagram (stream take-up, status packets, late packets, gap fill) and process_packet, which
// decodes one packet into the ring and publishes it. Receiver thread only; tests drive them
// with byte fixtures.
#ifndef KVDA_RECEIVER_V3_H
#define KVDA_RECEIVER_V3_H

#include <cstdint>

#include "network/decode_v3.h"

namespace kvda::net {

// What the receiver keeps about the stream it follows. Value-initialise it (V3Stream s{}): that
// is the state at thread start, expected sequence 0, K 0 and an empty table.
struct V3Stream {
  std::uint64_t expected;
  int K;
  V3Table table;
};

// Handles one datagram that has arrived in `buf`, which must hold kPacketHeaderBytes +
// kPacketBodyBytes readable bytes whatever the datagram's length: a short datagram is decoded
// with the bytes that earlier ones left behind.
void handle_datagram_v3(V3Stream &stream, const std::uint8_t *buf);

// Decodes the 64 frames at `body` (kPacketBodyBytes readable bytes, frame width K + 2 with K at
// most 8, as build_table returns it) at the write index, with a sync marker first if one is
// asked for, then publishes index, frames and statistics.
void process_packet(const std::uint8_t *body, int K, const V3Table &table);

// The same for a packet whose body is all zero bytes, the stand-in for a lost one, from the
// words the table holds for it: the same ring words as process_packet of a zero body.
void process_zero_packet(const V3Table &table);

// How many zero packets a gap is filled with at most: enough to cover the ring once.
std::uint64_t zero_fill_limit(const V3Table &table);

}  // namespace kvda::net

#endif
