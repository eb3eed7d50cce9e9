// What a recording is made of, shared by the recorder, the file writers and the summary: the
// rack and the recorded slots (from the reader's layout), and how the recording ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvda.h"
#include "kvda/reader.h"

namespace kvda::tool {

using reader::ChannelSetting;
using reader::code_value;
using reader::GapCounts;
using reader::is_gap;
using reader::kMarkerKinds;
using reader::kMissingCode;
using reader::Marker;
using reader::marker_name;
using reader::MarkerKind;
using reader::SlotLayout;

struct RecordingInfo {
  std::string address;
  std::string identification;
  int rack_version = 0;
  std::string library_version;
  std::string start_utc;  // ISO 8601, when acquisition was started
  int divisor = 0;
  double frame_rate = 0;  // frames per second of the rack's frame clock
  bool raw_codes = false;
  uint64_t frames_requested = 0;
  uint64_t ring_samples = 0;
  std::vector<SlotLayout> slots;
};

// A time the stream was gone and the recorder connected to the rack again (kvda record
// --reconnect): from the host's time of the last frame before it to the first frame after it.
struct Outage {
  double utc_s = 0;    // the last frame before it, seconds since the epoch
  double seconds = 0;  // host time until the stream came back
  uint64_t frame = 0;  // where its reconnect gap stands
  uint64_t frames = 0;
  std::string why;  // what ended the stream
};

struct Outcome {
  enum class End { complete, interrupted, failed };
  End end = End::complete;
  std::string reason;  // for a failed recording
  uint64_t frames = 0;
  double seconds = 0;
  std::vector<uint64_t> rows;  // per recorded slot
  kvda_stats_t stats{};
  GapCounts gaps;
  // Frames the recorder dropped because its queue to the file was full: part of the overrun
  // frames in `gaps`, marked as overrun gaps in the file.
  uint64_t dropped_frames = 0;
  uint64_t markers[kMarkerKinds] = {};  // per MarkerKind
  reader::TimeFit time;                 // frame to host time, fitted over the whole recording
  std::vector<reader::TimePoint> time_points;  // the looks at the ring it rests on
  std::vector<Outage> outages;
};
const char *end_name(Outcome::End end);
// How a command that made the recording ends: 0 when complete, 128 + the signal when
// interrupted; a failed recording throws Failure with its reason.
int exit_status(const Outcome &outcome);

}  // namespace kvda::tool
