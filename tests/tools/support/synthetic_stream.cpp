// The made-up recording: layouts like the reader's, and blocks cut frame by frame.
#include "synthetic_stream.h"

#include <algorithm>
#include <cmath>

namespace kvda::tooltest {

using tool::kMissingCode;
using tool::Marker;
using tool::MarkerKind;

// Makes up a recording in memory to feed the file writers. synthetic_info turns slot shapes into
// layouts; synthetic_blocks cuts the frames into blocks, filling each slot's rows from
// synthetic_code or with missing codes inside gaps, and place_markers adds the faults;
// synthetic_outcome then sums up the blocks it is given. A code depends on slot, channel and row
// alone, so a test can work out any sample again however the blocks are cut.
tool::RecordingInfo synthetic_info(const std::vector<SlotShape> &slots, bool raw_codes) {
  tool::RecordingInfo info;
  info.address = "127.0.0.1";
  info.identification = "RT_RACK_v3. synthetic";
  info.rack_version = 3;
  info.library_version = "3.3";
  info.start_utc = "2024-05-01T12:00:00.000Z";
  info.divisor = 48;
  info.frame_rate = 1e6;
  info.raw_codes = raw_codes;
  info.ring_samples = 1 << 24;
  for (size_t i = 0; i < slots.size(); ++i) {
    const SlotShape &shape = slots[i];
    tool::SlotLayout l;
    l.slot = static_cast<int>(i);
    l.type = shape.type;
    l.model = "kvda" + std::to_string(shape.type);
    l.serial = "SYN-" + std::to_string(i);
    l.adc_bits = shape.type == 17 ? 18 : 16;
    l.channels = shape.channels;
    l.max_channels = std::max(16, shape.channels);
    l.min_divisor = shape.decimated ? 96 : 48;
    l.decimated = shape.decimated;
    l.sample_rate = info.frame_rate / l.frames_per_row();
    l.library_sample_rate = l.sample_rate;
    const bool bridge = shape.type == 85;
    for (int c = 0; c < shape.channels; ++c) {
      tool::ChannelSetting ch;
      ch.lo = bridge ? -35.713196f : -10.24f;
      ch.hi = -ch.lo;
      ch.exponent = bridge ? -3 : 0;
      // Scale and offset grow with the channel number, so a value converted with another channel's
      // calibration comes out different.
      ch.scale = (ch.hi - ch.lo) / static_cast<float>(1 << l.adc_bits) * (1.0f + 0.001f * c);
      ch.offset = ch.lo + 0.01f * c;
      l.channel.push_back(ch);
    }
    info.slots.push_back(l);
  }
  return info;
}

uint32_t synthetic_code(size_t slot, int channel, uint64_t row) {
  // Channel c makes 5 + c periods in 62500 rows, and the slot shifts the phase by one radian each,
  // so mixed-up columns or slots show.
  const double phase = 2 * M_PI * (5.0 + channel) * static_cast<double>(row) / 62500.0 + slot;
  // The codes stay between 101072 and 161072, around the middle of the 18-bit range, so the mask
  // leaves them unchanged.
  return static_cast<uint32_t>(std::lround(131072.0 + 30000.0 * std::sin(phase))) & 0x3FFFF;
}

namespace {

// The span is half-open, so a gap of 0 frames covers no frame and makes no sample missing.
bool in_gap(const std::vector<StreamFault> &faults, uint64_t frame) {
  for (const StreamFault &f : faults) {
    if (tool::is_gap(f.kind) && frame >= f.frame && frame < f.frame + f.frames) return true;
  }
  return false;
}

void place_markers(const std::vector<StreamFault> &faults, kvda::reader::Block &b) {
  const uint64_t end = b.first_frame + b.frames;
  for (const StreamFault &f : faults) {
    // Counting at least one frame lets a fault of length 0 pass the overlap test: one at frame
    // 9000 ends at 9001 and falls in the block that holds frame 9000.
    const uint64_t f_end = f.frame + std::max<uint64_t>(f.frames, 1);
    if (f_end <= b.first_frame || f.frame >= end) continue;
    if (!tool::is_gap(f.kind)) {
      if (f.frame >= b.first_frame) b.markers.push_back(Marker{f.frame, f.kind, 0});
      continue;
    }
    // A gap of unknown length has no frames: it stands in the block of its frame alone.
    const uint64_t from = std::max(f.frame, b.first_frame), to = std::min(f.frame + f.frames, end);
    // Each block gets its own piece of a gap. With blocks of 4096, a gap of 20000 frames at 8128
    // puts 64 frames in block 1 and 4096 from frame 8192 in block 2.
    b.markers.push_back(Marker{from, f.kind, to - from});
    b.gaps.add(f.kind, to - from);
  }
  // Faults may be given in any order; stable sorting keeps that order for markers on the same
  // frame.
  std::stable_sort(b.markers.begin(), b.markers.end(),
                   [](const Marker &x, const Marker &y) { return x.frame < y.frame; });
}

}  // namespace

std::vector<kvda::reader::Block> synthetic_blocks(const tool::RecordingInfo &info, uint64_t frames,
                                                  uint64_t block_frames,
                                                  const std::vector<StreamFault> &faults) {
  std::vector<kvda::reader::Block> blocks;
  // block_frames must be above 0, or the loop would not advance. With 0 frames there are no blocks
  // at all.
  for (uint64_t first = 0; first < frames; first += block_frames) {
    kvda::reader::Block b;
    b.sequence = blocks.size();
    b.first_frame = first;
    b.frames = std::min(block_frames, frames - first);
    for (size_t s = 0; s < info.slots.size(); ++s) {
      const tool::SlotLayout &l = info.slots[s];
      const uint64_t per_row = static_cast<uint64_t>(l.frames_per_row());
      kvda::reader::SlotRows r;
      // Rounds up, since a row belongs to the block in which it starts: at 16 frames per row, a
      // block from frame 40 begins with row 3, at frame 48. end_row rounds the same way, so no row
      // is doubled or skipped between blocks.
      r.first_row = (first + per_row - 1) / per_row;
      const uint64_t end_row = (first + b.frames + per_row - 1) / per_row;
      r.rows = static_cast<size_t>(end_row - r.first_row);
      for (uint64_t row = r.first_row; row < end_row; ++row) {
        // The row's first frame decides for all its channels; a gap that lies between two row
        // starts leaves no sample missing.
        const bool missing = in_gap(faults, row * per_row);
        for (int c = 0; c < l.channels; ++c)
          r.codes.push_back(missing ? kMissingCode : synthetic_code(s, c, row));
      }
      b.slots.push_back(std::move(r));
    }
    place_markers(faults, b);
    blocks.push_back(std::move(b));
  }
  return blocks;
}

tool::Outcome synthetic_outcome(const tool::RecordingInfo &info,
                                const std::vector<kvda::reader::Block> &blocks,
                                tool::Outcome::End end) {
  tool::Outcome o;
  o.end = end;
  if (end == tool::Outcome::End::failed) o.reason = "no data from the rack for 2.0 s";
  // Sized from the layouts, so a recording without blocks still reports 0 rows for each slot.
  o.rows.assign(info.slots.size(), 0);
  for (const kvda::reader::Block &b : blocks) {
    o.frames += b.frames;
    for (size_t s = 0; s < b.slots.size(); ++s)
      o.rows[s] += b.slots[s].rows;
    for (const Marker &m : b.markers) {
      o.gaps.add(m.kind, m.frames);
      // Counts markers, not faults: a gap split over three blocks adds three.
      ++o.markers[static_cast<int>(m.kind)];
    }
  }
  o.seconds = static_cast<double>(o.frames) / info.frame_rate;
  // Reckons 64 frames to a packet and rounds down: 100000 frames give 1562 packets.
  o.stats.packets = static_cast<long>(o.frames / 64);
  o.stats.lost_packets = static_cast<unsigned>(o.gaps.lost_frames / 64);
  return o;
}

}  // namespace kvda::tooltest
