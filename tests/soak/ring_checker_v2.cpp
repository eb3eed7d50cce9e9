// The soak's version-2 ring reader: frames, GAP pairs and sync markers against the rack's
// frames.
#include "ring_checker_v2.h"

#include <cstdio>

namespace kvda::soak {

namespace {

constexpr int kMismatchReports = 10;
constexpr std::uint64_t kFirstFrames = 8;  // where a stream's first published frame may lie

}  // namespace

// reported_ is left alone, so the limit of ten printed mismatches spans all streams of this
// checker; the tally starts afresh.
void RingCheckerV2::begin_stream(const ExpectedV2 *expected, int read_index) {
  expected_ = expected;
  read_ = read_index & mask_;
  frame_.clear();
  pending_markers_.clear();
  marker_payload_next_ = false;
  started_ = false;
  next_ = 0;
  tally_ = V2Tally{};
}

// A frame or marker pair cut off at end stays in the members and is completed by the next call.
long RingCheckerV2::read_up_to(int end) {
  long n = 0;
  end &= mask_;
  while (read_ != end) {
    const std::uint32_t w = ring_[read_];
    read_ = (read_ + 1) & mask_;
    ++n;
    // Tested before KVDA_MARKER, so the word after a marker is taken as its payload whatever its
    // value.
    if (marker_payload_next_) {
      marker_payload_next_ = false;
      pending_markers_.push_back(w);
      continue;
    }
    if (w == KVDA_MARKER) {
      if (!frame_.empty()) ++tally_.bad_markers;
      marker_payload_next_ = true;
      continue;
    }
    frame_.push_back(w);
    if (static_cast<int>(frame_.size()) == expected_->words_per_frame()) finish_frame();
  }
  return n;
}

void RingCheckerV2::finish_frame() {
  bool sync = false;
  for (std::uint32_t p : pending_markers_) {
    if (p == KVDA_MARKER_GAP_UNKNOWN) {
      ++tally_.unknown_gaps;
    } else if (KVDA_MARKER_IS_GAP(p)) {
      // Moves on before the comparison: with next_ at 3, a gap of 5 makes this frame number 8.
      next_ += KVDA_MARKER_GAP_FRAMES(p);
      tally_.missing += KVDA_MARKER_GAP_FRAMES(p);
    } else if (p == KVDA_MARKER_SYNC) {
      sync = true;
    } else {
      ++tally_.bad_markers;
    }
  }
  pending_markers_.clear();
  // A match overwrites what gaps added to next_; without one next_ stays and the comparison below
  // counts the mismatches.
  if (!started_) {  // the first frame: which of the first few it is
    started_ = true;
    for (std::uint64_t k = 0; k < kFirstFrames; ++k) {
      expected_->frame(k, &want_);
      if (want_ == frame_) {
        next_ = k;
        break;
      }
    }
  }
  expected_->frame(next_, &want_);
  for (std::size_t i = 0; i < frame_.size(); ++i) {
    if (frame_[i] == want_[i]) continue;
    ++tally_.mismatches;
    if (reported_ < kMismatchReports) {
      ++reported_;
      std::printf("mismatch: frame %llu word %zu: ring 0x%08x, rack sent 0x%08x\n",
                  static_cast<unsigned long long>(next_), i, frame_[i], want_[i]);
    }
  }
  if (sync) {
    // The frame's number must be settled first, so sync is judged only here; header 0 recurs every
    // 2039 * 32 = 65248 frames.
    if (ExpectedV2::header_zero(next_)) {
      ++tally_.sync_markers;
    } else {
      ++tally_.bad_markers;
    }
  }
  ++next_;
  ++tally_.frames;
  frame_.clear();
}

}  // namespace kvda::soak
