// What `kvda record` is about to record, worked out from the rack once the settings are
// applied: the reader's layout of the slots, and the description of the rack that the file
// keeps.
#pragma once

#include <string>

#include "kvda/rack_info.h"
#include "kvda/reader.h"
#include "recording.h"

namespace kvda::tool {

// The reader's layout of every occupied slot. Throws Failure for a slot without calibration
// pairs.
reader::Layout recording_layout(const reader::RackInfo &rack, uint32_t ring_samples);

// Calibrated values need every recorded channel's pair to be usable (see usable_calibration):
// throws Failure naming the first slot and channel whose pair is not, and --raw.
void require_calibration(const reader::Layout &layout);

RecordingInfo recording_info(const reader::RackInfo &rack, const reader::Layout &layout,
                             bool raw_codes);

// Frames for a duration at the rack's frame rate; at least one.
uint64_t frames_for_seconds(double seconds, double frame_rate);

// The current time as ISO 8601 UTC with milliseconds: "2024-05-01T12:00:00.123Z".
std::string utc_now();
// A time in seconds since the epoch in the same form (the time base keeps the exact value).
std::string utc_text(double seconds);

}  // namespace kvda::tool
