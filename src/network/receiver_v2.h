// The version-2 receiver below the socket: a parser fed with the stream's datagrams in arrival
// order, which turns the plain 16-bit little-endian word stream of older racks (frames of a
// header, eight slot words and an end marker) into ring words, or copies it raw in service mode.
// Frames run on across datagrams, so the parser keeps where it stands between any two words.
// Receiver thread only; tests drive it with byte fixtures.
#ifndef KVDA_RECEIVER_V2_H
#define KVDA_RECEIVER_V2_H

#include <cstdint>

#include "network/frame_words_v2.h"
#include "network/net_state.h"

namespace kvda::net {

// End marker of a frame; also what a re-synchronisation looks for.
constexpr std::uint16_t kEndMarker = 0xFFFF;

// Highest value of the frame counter in bits 15-5 of a frame header; it then wraps to 0.
constexpr int kMaxFrameCounter = 2038;
constexpr int kCounterPeriod = kMaxFrameCounter + 1;

// Frames one datagram can hold at most (1536 bytes of 10-word frames).
constexpr int kMaxFramesPerDatagram = kV2MaxDatagram / 20 + 1;

// Consecutive late frames after which the parser gives up the counter it expects and takes the
// stream up again at the rack's counter, with a gap of unknown length.
constexpr int kV2LateRunRetake = 512;

// A gap is written as at most this many GAP pairs; a longer one as GAP_UNKNOWN.
constexpr int kMaxGapPairs = 64;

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
  late_frame,      // the words of a frame that came too late, up to its end marker
  after_dropped,   // the header after a dropped frame
  after_complete,  // the header after a complete (and published) frame
  service,         // raw capture: every word
  quit,            // do_quit was seen: nothing more is taken
};

// How far the stream has come, in frames, against the datagrams' arrival times: what tells a
// gap of whole counter periods, which the counter alone cannot show. Offsets are arrival time
// minus the frame's place in the stream times the frame period; a datagram never arrives
// before its frames were made, so the smallest offset of the recent ones is the stream's time
// base (the last two windows' minima, so that the base follows slow clock drift).
struct V2Timing {
  double period_ns;            // one frame; 0 when the rate is not known
  bool based;                  // `frame` and the base refer to the current run of frames
  std::int64_t frame;          // place of the last frame taken, from the run's first
  double base_ns;              // smallest offset of the previous window
  double window_ns;            // smallest offset of the current window
  int window_frames;           // frames taken in the current window
  std::int64_t first_arrival;  // times are taken relative to this one (0: none yet)
};

// What the counter check of a frame changes, kept so that a frame dropped afterwards (short or
// overlong: its header may have been any word) leaves the check as if it had never come.
struct V2Check {
  int chk_cnt;
  std::uint64_t gap_frames;
  bool gap_unknown;
  int late_run;
  std::uint64_t ref_datagram;
  V2Timing timing;
  std::uint32_t lost_packets;
  std::uint32_t status3;
};

// Where the parser stands in the stream. v2_start makes it ready.
struct V2Stream {
  V2Wait wait;
  bool service;          // raw service capture instead of frames
  std::uint16_t header;  // the current frame header
  int slot;              // the slot word expected next (slot_word)
  int write_index;       // the private write index (32-bit words, or 16-bit entries in service)
  int chk_cnt;           // frame counter of the last frame header checked
  // Frames missing before the next frame to be published, and whether their number is unknown;
  // written as GAP pairs before it.
  std::uint64_t gap_frames;
  bool gap_unknown;
  int late_run;                // consecutive late frames
  std::int64_t arrival_ns;     // of the datagram being parsed (0: not known)
  std::uint64_t datagram;      // datagrams parsed
  std::uint64_t ref_datagram;  // the datagram of the last frame taken
  V2Timing timing;
  V2Check before;   // the state before the current frame's counter check
  bool followed;    // the current frame took the short way: it follows the last in its datagram
  V2SlotView view;  // the slot records as the short way last read them
};

// The parser as the thread starts it: frames or service capture, the working statistics cleared,
// a pending new stream taken up, and a search for two end markers before the first header.
void v2_start(V2Stream &stream, bool service);

// One receive: `length` bytes at `datagram`, read as little-endian 16-bit words; an odd last
// byte is no word and anything beyond kV2MaxDatagram bytes is cut, as the socket cuts it. A
// result below 2 bytes (a time-out, an error or a tiny datagram) is no datagram. `arrival_ns`
// is when it reached the socket (nanoseconds of any clock that only grows, the same for every
// datagram; 0 when not known). do_quit is looked at first and before every frame: once it is
// seen the parser takes nothing more, publishes nothing more and returns false; otherwise true.
bool handle_datagram_v2(V2Stream &stream, const std::uint8_t *datagram, int length,
                        std::int64_t arrival_ns = 0);

// A receive that found nothing (the socket's time-out): the counts gathered while the last
// datagram was parsed become visible now, so that those of a stream's last datagram are not
// left unpublished when nothing follows it. Not while an announced stream waits to be taken up:
// its statistics stay cleared until its first frame.
void quiet_v2(const V2Stream &stream);

}  // namespace kvda::net

#endif
