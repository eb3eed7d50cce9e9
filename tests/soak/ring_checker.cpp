// The soak's ring reader: splits the word stream into packets and markers and compares each
// packet with the rack's, or with a zero packet where a lost-packet marker opens it.
#include "ring_checker.h"

#include <cstdio>

namespace kvda::soak {

namespace {

constexpr int kMismatchReports = 10;

}  // namespace

void RingChecker::begin_stream(const ExpectedStream *expected, int read_index) {
  expected_ = expected;
  read_ = read_index & mask_;
  packet_.clear();
  marker_payload_next_ = false;
  stand_in_next_ = false;
  tally_ = StreamTally{};
}

long RingChecker::read_up_to(int end) {
  long n = 0;
  end &= mask_;
  while (read_ != end) {
    const std::uint32_t w = ring_[read_];
    read_ = (read_ + 1) & mask_;
    ++n;
    if (marker_payload_next_) {
      marker_payload_next_ = false;
      if (w == KVDA_MARKER_SYNC) {
        ++tally_.sync_markers;
      } else if (w == KVDA_MARKER_LOST_PACKET) {
        stand_in_next_ = true;
      } else {
        ++tally_.bad_markers;
      }
      continue;
    }
    if (w == KVDA_MARKER) {
      // Sync and lost-packet markers, and only at the start of a packet.
      if (!packet_.empty()) ++tally_.bad_markers;
      marker_payload_next_ = true;
      continue;
    }
    packet_.push_back(w);
    if (static_cast<int>(packet_.size()) == expected_->words_per_packet()) finish_packet();
  }
  return n;
}

void RingChecker::finish_packet() {
  const std::uint64_t k = tally_.packets++;
  // A stand-in is told by its marker alone; the soak's signals never give a code of 0, so a
  // zero packet without one is a mismatch like any other wrong word.
  if (stand_in_next_) {
    stand_in_next_ = false;
    ++tally_.zero_packets;
    for (std::size_t i = 0; i < packet_.size(); ++i) {
      if (packet_[i] != expected_->zero_word(static_cast<int>(i))) ++tally_.mismatches;
    }
  } else {
    expected_->packet(k, &want_);
    for (std::size_t i = 0; i < packet_.size(); ++i) {
      if (packet_[i] == want_[i]) continue;
      ++tally_.mismatches;
      if (reported_ < kMismatchReports) {
        ++reported_;
        std::printf("mismatch: packet %llu word %zu: ring 0x%08x, rack sent 0x%08x\n",
                    static_cast<unsigned long long>(k), i, packet_[i], want_[i]);
      }
    }
  }
  tally_.words += packet_.size();
  packet_.clear();
}

}  // namespace kvda::soak
