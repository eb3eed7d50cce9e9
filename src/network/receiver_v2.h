// The version-2 receiver's word reader and its state: the plain 16-bit little-endian word stream
// of older racks, handed out word by word across datagram boundaries. Receiver thread only.
#ifndef KVDA_RECEIVER_V2_H
#define KVDA_RECEIVER_V2_H

#include <cstdint>

namespace kvda::net {

// End marker of a frame; also what the word reader's callers look for when re-synchronising.
constexpr std::uint16_t kEndMarker = 0xFFFF;

// Highest value of the frame counter in bits 15-5 of a frame header; it then wraps to 0.
constexpr int kMaxFrameCounter = 2038;

extern int pkt_cnt;  // words of the current datagram not yet handed out
extern int pkt_ptr;  // index of the next word of pktbuf64 to hand out
extern int chk_cnt;  // frame counter of the last frame header checked

// The next word of the stream. Receives a new datagram into pktbuf64 when the current one is
// used up, counts it and publishes the working statistics. Does not return once do_quit is set
// after a receive: it unwinds to the thread entry, so the frame parser never publishes again.
std::uint16_t get_u16();

}  // namespace kvda::net

#endif
