// Reads the ring as an application does (the reader contract of kvda.h) and checks every word
// against the expected stream: each packet is either exactly what the rack sent or, behind a
// lost-packet marker pair, a zero packet standing in for a lost one; a sync marker pair may
// open a packet too.
#pragma once

#include <cstdint>
#include <vector>

#include "expected_stream.h"
#include "kvda.h"

namespace kvda::soak {

struct StreamTally {
  std::uint64_t packets = 0;       // packets read (zero packets included)
  std::uint64_t zero_packets = 0;  // of them, zero packets
  std::uint64_t words = 0;         // data words compared
  std::uint64_t mismatches = 0;    // data words that are neither the rack's nor a zero packet's
  std::uint64_t sync_markers = 0;
  std::uint64_t bad_markers = 0;  // a marker elsewhere than at a packet start, or a bad payload
};

class RingChecker {
 public:
  RingChecker(const std::uint32_t *ring, int entries) : ring_(ring), mask_(entries - 1) {}

  // A new stream starts at the current write index, with its packets numbered from 0.
  void begin_stream(const ExpectedStream *expected, int read_index);

  // Checks the words from the read index up to `end` (a published index). Returns the number of
  // words read.
  long read_up_to(int end);

  const StreamTally &tally() const { return tally_; }
  int read_index() const { return read_; }

 private:
  void finish_packet();

  const std::uint32_t *ring_;
  int mask_;
  int read_ = 0;
  const ExpectedStream *expected_ = nullptr;
  std::vector<std::uint32_t> packet_;  // the words of the packet being read
  std::vector<std::uint32_t> want_;    // what the rack sent in it
  bool marker_payload_next_ = false;
  bool stand_in_next_ = false;  // a lost-packet marker opened the packet being read
  StreamTally tally_;
  int reported_ = 0;  // mismatches printed so far
};

}  // namespace kvda::soak
