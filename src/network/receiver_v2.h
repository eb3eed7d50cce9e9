// The version-2 receiver below the socket: a parser fed with the stream's datagrams in arrival
// order, which turns the plain 16-bit little-endian word stream of older racks (frames of a
// header, eight slot words and an end marker) into ring words, or copies it raw in service mode.
// Frames run on across datagrams, so the parser keeps where it stands between any two words.
// Receiver thread only; tests drive it with byte fixtures.
#ifndef KVDA_RECEIVER_V2_H
#define KVDA_RECEIVER_V2_H

#include <cstdint>

namespace kvda::net {

// End marker of a frame; also what a re-synchronisation looks for.
constexpr std::uint16_t kEndMarker = 0xFFFF;

// Highest value of the frame counter in bits 15-5 of a frame header; it then wraps to 0.
constexpr int kMaxFrameCounter = 2038;

// What the parser waits for: the word it is to take next.
enum class V2Wait : std::uint8_t {
  first_end,       // re-synchronising: words up to an end marker,
  second_end,      // then up to another one,
  resync_header,   // then the header whose counter becomes the expected one
  after_end,       // the word after an end marker that stood where a header belongs
  after_pair,      // the header after a counted pair of surplus end markers
  slot_word,       // slot word `slot` of the frame whose header is `header`
  end_marker,      // the word after slot 7
  overlong,        // the words of an overlong frame, up to its end marker
  after_dropped,   // the header after a dropped frame
  after_complete,  // the header after a complete frame, whose arrival publishes that frame
  service,         // raw capture: every word
  quit,            // do_quit was seen: nothing more is taken
};

// Where the parser stands in the stream. v2_start makes it ready.
struct V2Stream {
  V2Wait wait;
  bool service;          // raw service capture instead of frames
  std::uint16_t header;  // the current frame header
  int slot;              // the slot word expected next (slot_word)
  int write_index;       // the private write index (32-bit words, or 16-bit entries in service)
  int chk_cnt;           // frame counter of the last frame header checked
};

// The parser as the thread starts it: frames or service capture, the working statistics cleared,
// a pending new stream taken up, and a search for two end markers before the first header.
void v2_start(V2Stream &stream, bool service);

// One receive: `length` bytes at `datagram`, read as little-endian 16-bit words; an odd last
// byte is no word and anything beyond kV2MaxDatagram bytes is cut, as the socket cuts it. A
// result below 2 bytes (a time-out, an error or a tiny datagram) is no datagram. do_quit is
// looked at first and before every frame: once it is seen the parser takes nothing more,
// publishes nothing more and returns false; otherwise true.
bool handle_datagram_v2(V2Stream &stream, const std::uint8_t *datagram, int length);

}  // namespace kvda::net

#endif
