// What `kvda record` is about to record, worked out from the rack once the settings are
// applied: the slots with their channels, ranges and calibration pairs, the frame clock, and
// the number of words the receiver writes per frame.
#pragma once

#include <string>

#include "rack_info.h"
#include "recording.h"
#include "ring_reader.h"

namespace kvda::tool {

// One layout per occupied slot, from the library's table. Throws Failure for a slot without
// calibration pairs.
std::vector<SlotLayout> recorded_slots(const kvda_slot_t table[8]);

RecordingInfo recording_info(const RackInfo &rack, std::vector<SlotLayout> slots, bool raw_codes,
                             uint64_t ring_samples);

// Frames for a duration at the rack's frame rate; at least one.
uint64_t frames_for_seconds(double seconds, double frame_rate);

StreamShape stream_shape(const RecordingInfo &info);

// The current time as ISO 8601 UTC with milliseconds: "2024-05-01T12:00:00.123Z".
std::string utc_now();

}  // namespace kvda::tool
