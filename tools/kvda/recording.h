// What a recording is made of, shared by the stream decoder, the file writers and the summary:
// the recorded slots with their channel settings, the markers found in the stream, and how the
// recording ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvda.h"

namespace kvda::tool {

// Stands in for a converter code that never reached the file: a zero-filled lost packet, data
// overwritten in the ring before it was read, or words that did not decode. No real code has
// bits above 23 set, so the value cannot be mistaken for one.
constexpr uint32_t kMissingCode = 0xFFFFFFFFu;

struct ChannelSetting {
  int range = 0;
  float lo = 0, hi = 0;         // limits of the selected range
  int exponent = 0;             // the range table's power-of-ten tag of its unit
  float scale = 0, offset = 0;  // calibration pair: value = code * scale + offset
};

struct SlotLayout {
  int slot = 0;
  int type = 0;
  int variant = 0;
  std::string model;  // "kvda10a"
  std::string serial;
  int adc_bits = 16;
  int channels = 1;  // active channels: the columns of the slot's data
  int max_channels = 1;
  int min_divisor = 0;
  bool decimated = false;          // the slot delivers a word in every second frame only
  double sample_rate = 0;          // rows per second, from the frame clock
  double library_sample_rate = 0;  // the rate the library's table states for the slot
  std::vector<ChannelSetting> channel;
  // Frames of the rack's frame clock that one row (one sample of every channel) spans.
  int frames_per_row() const { return channels * (decimated ? 2 : 1); }
};

enum class MarkerKind : uint8_t {
  sync = 0,      // a sync-frame request was served here
  ext_low = 1,   // the external sync input went low
  ext_high = 2,  // the external sync input went high
  lost = 3,      // packets lost on the network; the library filled them with zeros
  overrun = 4,   // the ring was overwritten before this tool read it
  invalid = 5,   // the ring held words that did not fit the stream's layout
};
const char *marker_name(MarkerKind kind);
bool is_gap(MarkerKind kind);

struct Marker {
  uint64_t frame = 0;  // frames of the rack's frame clock since the recording began
  MarkerKind kind = MarkerKind::sync;
  uint64_t frames = 0;  // length of a gap in frames; 0 for the point markers
};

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

struct GapCounts {
  uint64_t lost_frames = 0;     // frames of zero-filled packets
  uint64_t overrun_frames = 0;  // frames overwritten in the ring before they were read
  uint64_t invalid_frames = 0;  // frames whose words did not decode
  uint64_t total() const { return lost_frames + overrun_frames + invalid_frames; }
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
  uint64_t markers[6] = {};  // per MarkerKind
};
const char *end_name(Outcome::End end);

}  // namespace kvda::tool
