// The ring reader: turns the sample words the library writes into its ring into exact per-slot
// blocks of rows (converter codes and calibrated float32 values), markers, and gaps with their
// cause, so that no program above the library decodes ring words itself. A sample it cannot
// vouch for is a missing code (and NaN) behind a gap marker that says why.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvda.h"

namespace kvda::reader {

// A converter code that never arrived: a packet lost on the network, data overwritten in the
// ring before it was read, or words that did not decode. No real code has bits above 23 set.
constexpr uint32_t kMissingCode = 0xFFFFFFFFu;

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ChannelSetting {
  int range = 0;
  float lo = 0, hi = 0;         // limits of the selected range
  int exponent = 0;             // the range table's power-of-ten tag of its unit
  float scale = 0, offset = 0;  // calibration pair: value = code * scale + offset
};

// One recorded slot as the stream carries it.
struct SlotLayout {
  int slot = 0;
  int type = 0;
  int variant = 0;
  std::string model;  // "kvda10a"
  std::string serial;
  int adc_bits = 16;
  int channels = 1;  // active channels: the columns of the slot's rows
  int max_channels = 1;
  int min_divisor = 0;
  bool decimated = false;          // the slot delivers a word in every second frame only
  double sample_rate = 0;          // rows per second, from the frame clock
  double library_sample_rate = 0;  // the rate the library's table states for the slot
  std::vector<ChannelSetting> channel;
  // Frames of the rack's frame clock that one row (one sample of every channel) spans.
  int frames_per_row() const { return channels * (decimated ? 2 : 1); }
};

// The two stream formats the ring can hold: 64-frame packets (rack version 3 and later), a lost
// one stood in for by a marked zero-filled packet, or frames of one word per slot (older racks),
// lost frames told by gap markers.
enum class StreamKind : uint8_t { packets, frames };

// Everything the reader needs to know about the stream, taken from the library after kvda_init
// and the settings (see library_layout).
struct Layout {
  StreamKind kind = StreamKind::packets;
  int rack_version = 3;
  int divisor = 0;
  double frame_rate = 0;  // frames per second of the rack's frame clock
  uint32_t ring_samples = 0;
  std::vector<SlotLayout> slots;
};

// The layout of every occupied slot of the library's table, with the library's clock and the
// rack version (which kvda_init reports only in its inventory text: see rack_info.h). Throws
// Error for an occupied slot that has no calibration pairs.
Layout library_layout(int rack_version, uint32_t ring_samples);
// The same from a table of the caller's, for tests.
std::vector<SlotLayout> slot_layouts(const kvda_slot_t table[8]);

// A code as the input value of its channel's range; NaN for a missing code.
float code_value(uint32_t code, const ChannelSetting &channel);
// The same for `rows` rows of `channels.size()` codes each, row-major, into `out`.
void code_values(const std::vector<ChannelSetting> &channels, const uint32_t *codes, size_t rows,
                 float *out);

// Whether a calibration pair turns codes into values: a finite scale other than 0 and a finite
// offset. A module whose image could not be read has pairs of 0; an image may hold NaN.
bool usable_calibration(float scale, float offset);

enum class MarkerKind : uint8_t {
  sync = 0,      // a sync-frame request was served here
  ext_low = 1,   // the external sync input went low
  ext_high = 2,  // the external sync input went high
  lost = 3,      // gap: packets or frames lost on the way (the library marked their place)
  overrun = 4,   // gap: the ring was overwritten before it was read
  invalid = 5,   // gap: the ring held words that did not fit the stream's layout
  // Frames lost in a number that no count tells (more than the rack's frame counter can, a
  // packet stream taken up again after a jump, or a frame stream's channels jump where no gap
  // marker stands): a gap of unknown length. Its own `frames` are 0; a `lost` gap at the same
  // frame follows with the length that the host's time gives (the running time fit's frame
  // count when the words after it were read, less the frames they hold; at most 10 s of frames),
  // to the precision of the host's looks at the ring, in whole packets or keeping every slot's
  // channels in order; without a fit, only the frames that the channel numbers prove missing.
  // The time base starts afresh after it.
  lost_unknown = 6,
  reconnect = 7,  // gap: the stream was gone and the rack connected again; its length is the
                  // outage's host time times the fitted frame rate, in whole packets
};
constexpr int kMarkerKinds = 8;
const char *marker_name(MarkerKind kind);
bool is_gap(MarkerKind kind);

struct Marker {
  uint64_t frame = 0;  // frames of the rack's frame clock since the stream began
  MarkerKind kind = MarkerKind::sync;
  uint64_t frames = 0;  // length of a gap in frames; 0 for the point markers
};

struct GapCounts {
  uint64_t lost_frames = 0;       // frames lost on the way (zero-filled packets, frame gaps)
  uint64_t overrun_frames = 0;    // frames overwritten in the ring before they were read
  uint64_t invalid_frames = 0;    // frames whose words did not decode
  uint64_t reconnect_frames = 0;  // frames of outages bridged by connecting again
  uint64_t unknown_gaps = 0;      // gaps of unknown length (lost_unknown markers)
  // Frames recorded as missing (a gap of unknown length adds none).
  uint64_t total() const {
    return lost_frames + overrun_frames + invalid_frames + reconnect_frames;
  }
  // Whether anything is missing, a gap of unknown length included.
  bool any() const { return total() != 0 || unknown_gaps != 0; }
  void add(MarkerKind kind, uint64_t frames);
};

// One look at the ring: `frame` frames of the stream had been published when the host's clocks
// (CLOCK_MONOTONIC and CLOCK_REALTIME, or their counterparts) read these values.
struct TimePoint {
  uint64_t frame = 0;
  int64_t monotonic_ns = 0;
  int64_t realtime_ns = 0;
};

// Host time of every frame, fitted to the looks at the ring: frame f was received at
// utc_s + f / rate seconds since the epoch (monotonic_s + f / rate on the monotonic clock).
// The rate is the rack's frame rate as the host's clock measures it.
struct TimeFit {
  bool valid = false;
  double monotonic_s = 0;
  double utc_s = 0;
  double rate = 0;        // frames per second
  double residual_s = 0;  // RMS distance of the looks used from the fitted line
  size_t points = 0;      // looks the fit used
  double utc_of(uint64_t frame) const { return utc_s + static_cast<double>(frame) / rate; }
  double monotonic_of(uint64_t frame) const {
    return monotonic_s + static_cast<double>(frame) / rate;
  }
  // The fitted rate against the nominal one, in parts per million.
  double ppm(double nominal_rate) const;
};

// One slot's rows of a block: `rows` rows of the slot's channel count, row-major.
struct SlotRows {
  uint64_t first_row = 0;  // index of the first row since the stream began
  size_t rows = 0;
  std::vector<uint32_t> codes;  // kMissingCode where a sample is missing
  std::vector<float> values;    // code_value of each code, when the reader computes values
};

// How far the reader was behind the receiver when it last looked at the ring.
struct Backlog {
  uint64_t frames = 0;    // frames published that were not yet read
  double ring_share = 0;  // the words they took, as a share of the ring (1 or more: overrun)
};

// A run of consecutive frames [first_frame, first_frame + frames) with every row that starts in
// it, for each slot of the layout in the layout's order, and every marker that stands in it. A
// gap that runs on past the block's end is continued by a marker at the next block's start.
struct Block {
  uint64_t sequence = 0;  // 0 for the first block of a stream, then 1, 2 ...
  uint64_t first_frame = 0;
  uint64_t frames = 0;
  std::vector<SlotRows> slots;
  std::vector<Marker> markers;
  GapCounts gaps;        // missing frames within the block
  kvda_stats_t stats{};  // the library's statistics published with the block's last data
  Backlog backlog;
  TimeFit time;  // the running fit as the block was cut (not valid at first)
  bool data_lost() const { return gaps.any(); }
};

// The library's entries that the reader uses; tests put a ring of their own behind them.
struct RingAccess {
  const uint32_t *base = nullptr;
  uint32_t length = 0;  // entries, a power of two
  int (*write_index)() = nullptr;
  int (*frame_count)() = nullptr;
  void (*stats)(kvda_stats_t *) = nullptr;
  static RingAccess library(const uint32_t *base, uint32_t length);
};

struct ReaderOptions {
  uint64_t block_frames = 4096;  // a multiple of 64; the last block of a stream may be shorter
  uint64_t frame_limit = 0;      // the stream ends after this many frames (0: no end)
  bool values = true;            // fill SlotRows::values as well as the codes
};

// An outage bridged by Reader::resume: the gap it left in the stream's frames.
struct Reconnection {
  uint64_t frame = 0;   // where the gap stands: the first frame after the last one received
  uint64_t frames = 0;  // its length
  double utc_s = 0;     // host time of `frame` on the fit, seconds since the epoch
  double seconds = 0;   // host time from `frame` to the new stream's first frame
};

struct Chunk;
class FrameDecoder;
class RingReader;
class TimeBase;

// Reads the ring as the library's reader contract describes, polling; one reader per stream.
// Call begin() before kvda_start, then next() as often as convenient (it never waits), and
// after kvda_stop drain() until it returns false: the last block may be short.
class Reader {
 public:
  Reader(Layout layout, RingAccess ring, ReaderOptions options = {});
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Starts at the current write index: what the ring holds before is not read.
  void begin();
  // The next complete block, reading the ring once if none is ready. False when none is.
  bool next(Block *block);
  // After acquisition has stopped: the blocks still to come, ending with a short one. False
  // when nothing is left.
  bool drain(Block *block);

  const Layout &layout() const { return layout_; }
  bool started() const;     // the stream's first data word has been read
  bool done() const;        // the frame limit is reached
  uint64_t frames() const;  // frames decoded so far (blocks handed out may be fewer)
  GapCounts gaps() const;
  uint64_t marker_count(MarkerKind kind) const;
  const kvda_stats_t &stats() const { return stats_; }  // as last published
  // Frames the library published since begin(), as of the last look.
  uint64_t frames_published() const { return published_; }
  // The time base: the running fit, the fit over the whole stream so far (since its last gap of
  // unknown length, across which no fit joins), and the looks it rests on (the earliest of every
  // tenth of a second).
  const TimeFit &time_fit() const;
  TimeFit whole_time_fit() const;
  const std::vector<TimePoint> &time_points() const;

  // After the library was closed and opened again (a new ring, and a frame count from 0):
  // reading goes on from the new ring's write index. Call it before kvda_start, like begin().
  // When the new stream's first frames arrive, the frames the outage took (host time times the
  // fitted rate, in whole packets) become a reconnect gap, so the frame count goes on.
  void resume(RingAccess ring);
  const std::vector<Reconnection> &reconnections() const { return reconnections_; }

 private:
  void bridge_outage(const Chunk &chunk);
  void emit_gap();
  void take_chunk(const Chunk &chunk);
  double frames_by_time(const Chunk &chunk) const;
  struct Pending;
  bool read_ring();
  double ring_length() const;
  uint64_t rows_before(size_t index, uint64_t end) const;
  bool take_ready(Block *block);
  bool cut_block(uint64_t end, bool last, Block *block);

  Layout layout_;
  ReaderOptions options_;
  std::unique_ptr<Pending> pending_;  // before decoder_, which hands its rows to it
  std::unique_ptr<FrameDecoder> decoder_;
  std::unique_ptr<RingReader> ring_;
  std::unique_ptr<TimeBase> time_;
  kvda_stats_t stats_{};
  Backlog backlog_;
  uint64_t block_start_ = 0;
  uint64_t sequence_ = 0;
  uint64_t published_ = 0;
  bool resuming_ = false;
  std::vector<Reconnection> reconnections_;
  uint64_t gap_left_ = 0;        // frames of the reconnect gap not yet staged
  std::unique_ptr<Chunk> held_;  // the new stream's first chunk, behind the gap
};

}  // namespace kvda::reader
