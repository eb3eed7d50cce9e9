// Served blocks back into the reader's Blocks, for the recorder: codes as they came, or the
// code whose value is bit for bit the float32 that came (the writers turn codes into values
// with the same calibration pairs, so the file holds exactly the values the server sent), and
// blocks the server dropped for this subscriber as missing rows behind a gap marker.
#pragma once

#include "kvda/reader.h"
#include "stream_description.h"
#include "subscriber.h"
#include "wire_format.h"

namespace kvda::tool {

// The code of `channel` whose value is `value` exactly; kMissingCode for NaN; false when no
// code gives that value (then the block cannot be vouched for).
bool code_of_value(float value, const reader::ChannelSetting &channel, uint32_t *code);

// False when a value matches no code or a code is out of range: the caller records the block's
// frames as missing instead.
bool block_of(const StreamDescription &d, const wire::BlockView &b, reader::Block *out);

// Frames and rows of the blocks that never arrived, as rows without codes (the writers record
// them as missing samples) behind a gap marker of the kind for data that did not reach this
// program (lost).
void missing_block(const StreamDescription &d, uint64_t first_frame, uint64_t frames,
                   const std::vector<uint64_t> &first_row, const std::vector<uint64_t> &rows,
                   reader::Block *out);

}  // namespace kvda::tool
