// What the two stream fuzz targets share: the stream set-up an input starts with (slot records,
// ring size, start index, flags), the input's datagrams, the application-side calls they ask
// for, and the checks of what the receiver published.
#ifndef KVDA_FUZZ_DATAGRAM_FEED_H
#define KVDA_FUZZ_DATAGRAM_FEED_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "network/net_state.h"

namespace kvda::fuzz {

// Set-up flags (one byte of the set-up block).
constexpr std::uint8_t kPending = 1;     // a new stream is pending when the receiver starts
constexpr std::uint8_t kLevelSeen = 2;   // an external-sync level was seen before (else none)
constexpr std::uint8_t kLevelHigh = 4;   // ... and it was high
constexpr std::uint8_t kFilter = 8;      // only datagrams from the rack's address are taken
constexpr std::uint8_t kService = 16;    // raw service capture (version-2 receiver only)
constexpr std::uint8_t kRateKnown = 32;  // streams are announced at divisor 1920 (25000 frames/s)

// Per-datagram control bits (the byte before each datagram).
constexpr std::uint8_t kAnnounce = 1;      // net_ctl_clear_stats just before it arrives
constexpr std::uint8_t kSyncRequest = 2;   // kvda_sync_frame_request just before it arrives
constexpr std::uint8_t kForeign = 4;       // sent by another host than the rack (socket only)
constexpr std::uint8_t kTimeOutFirst = 8;  // a receive time-out comes first (socket only)
constexpr std::uint8_t kBatched = 16;      // arrives in the same batch as the one before it
constexpr std::uint8_t kQuitBefore = 32;   // do_quit is set just before it arrives
constexpr std::uint8_t kStallBefore = 64;  // version 2: arrives 0.8 s later than its turn
constexpr std::uint8_t kNoTime = 128;      // version 2: arrives with no arrival time

// The rack's address and another host's (host order).
constexpr std::uint32_t kRackHost = 0x7F000001;   // 127.0.0.1
constexpr std::uint32_t kOtherHost = 0x7F000002;  // 127.0.0.2

// Set-up block: per slot a type byte and a byte of channel count (bits 0-5), 18-bit converter
// (bit 6) and decimation (bit 7); then the ring size as a power of two, the flags and the start
// index (16 bits). Then datagram records: control byte, 16-bit length (11 bits used), bytes.
constexpr std::size_t kSetupBytes = 8 * 2 + 1 + 1 + 2;
constexpr int kMaxRingLog2 = 14;
constexpr std::size_t kMaxDatagramBytes = 0x7FF;

// One datagram, in storage of exactly its size so that the address sanitizer catches any read
// beyond it.
struct Datagram {
  std::uint8_t control;
  std::vector<std::uint8_t> bytes;
};

// The ring the receiver writes: exactly its size, so that the address sanitizer catches any
// write outside it. Entries are 16-bit in service mode.
struct Ring {
  std::unique_ptr<std::uint8_t[]> storage;
  int entries = 0;
  bool service = false;
  std::uint32_t word(int i) const;
};

// Reads the set-up block and installs it into the library's state: records, ring, start index,
// flags. `allow_service` is false for the version-3 target, which has no service mode. Returns
// the flags.
std::uint8_t install_setup(Input &in, Ring &ring, bool allow_service);

// Splits the rest of the input into datagrams.
std::vector<Datagram> read_datagrams(Input &in);

// The application-side calls that a datagram's control byte asks for, made just before it
// arrives (the receive is where they could interleave with the real receiver too).
void before_datagram(const Datagram &d);

// Puts the library's stream state back as it is at load and empties the records.
void reset_stream_state();

// What the receiver published since the last look: frames added and where the words begin.
class Progress {
 public:
  void start();  // from the state as it is now
  net::frame_count_t added() const { return net::frame_cnt - frames_before_; }
  int index_before() const { return index_before_; }
  int words_written() const;  // from index_before up to the published index, in the ring
  void advance() { start(); }

 private:
  net::frame_count_t frames_before_ = 0;
  int index_before_ = 0;
};

// After frames were published: the write index lies inside the ring and, unless the words may
// have gone round the ring (more than `most` of them could have been written), the words since
// `progress` last looked are at most `most` and each well formed (see check_words).
using PayloadCheck = bool (*)(std::uint32_t payload);
void check_publication(const Ring &ring, const Progress &progress, long most,
                       PayloadCheck payload_ok, bool wide18);

// Checks `count` published 32-bit sample words from index `from` (wrapping): marker pairs whole
// with a payload that `payload_ok` accepts, data words of an occupied slot with a channel inside
// its mask and a code of at most 16 bits (18 on a slot with 18-bit converters when `wide18`).
void check_words(const Ring &ring, int from, int count, PayloadCheck payload_ok, bool wide18);

// Aborts with a message: a failed invariant is a finding.
[[noreturn]] void fail(const char *what);

}  // namespace kvda::fuzz

#endif
