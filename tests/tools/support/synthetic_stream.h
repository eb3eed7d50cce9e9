// A recording made up in the test, for running the file writers without a rack: slot layouts,
// and blocks of whole frames cut as the reader cuts them (each slot's rows that start in the
// block), with 18-bit codes of a slow sine, and the faults a stream can carry placed on request:
// missing samples behind lost or overrun gaps, sync and external-sync markers.
#pragma once

#include <cstdint>
#include <vector>

#include "recording.h"

namespace kvda::tooltest {

struct SlotShape {
  int type = 17;
  int channels = 16;
  bool decimated = false;
};

struct StreamFault {
  tool::MarkerKind kind;
  uint64_t frame;
  uint64_t frames;  // for gaps; 0 for a point marker
};

// The description of a recording of these slots at divisor 48, with each channel in range 0 of
// its model and a calibration pair of its own.
tool::RecordingInfo synthetic_info(const std::vector<SlotShape> &slots, bool raw_codes);

// The code of a slot's channel in row `row`, before faults.
uint32_t synthetic_code(size_t slot, int channel, uint64_t row);

// The blocks of `frames` frames, `block_frames` each (the last may be shorter). Rows that start
// in a gap have missing codes; gaps are split at block ends as the reader splits them.
std::vector<kvda::reader::Block> synthetic_blocks(const tool::RecordingInfo &info, uint64_t frames,
                                                  uint64_t block_frames,
                                                  const std::vector<StreamFault> &faults);

// The outcome the reader would report for these blocks.
tool::Outcome synthetic_outcome(const tool::RecordingInfo &info,
                                const std::vector<kvda::reader::Block> &blocks,
                                tool::Outcome::End end);

}  // namespace kvda::tooltest
