// Turning served blocks into reader Blocks of codes.
#include "remote_blocks.h"

#include <cmath>
#include <cstring>

namespace kvda::tool {
namespace {

constexpr uint32_t kMaxCode = 0xFFFFFFu;  // codes are 24 bits wide at most

// Compares representations, not numbers: with == the values 0.0 and -0.0 would pass as equal, and
// the file would not hold the exact float that came.
bool same_bits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

bool code_of_value(float value, const reader::ChannelSetting &ch, uint32_t *code) {
  if (std::isnan(value)) {
    *code = reader::kMissingCode;
    return true;
  }
  if (!std::isfinite(value)) return false;
  // The nearest code in double precision, then the neighbours: float rounding may move the
  // value by a fraction of a step either way.
  double guess = 0;
  // With a scale of zero or a non-finite one there is nothing to divide by. The guess stays 0 and
  // only codes 0 to 2 are tried.
  if (ch.scale != 0 && std::isfinite(ch.scale)) {
    guess = std::nearbyint((static_cast<double>(value) - ch.offset) / ch.scale);
  }
  // Written as a negation so that a NaN guess fails as well. The margin of 2 matches the
  // neighbours tried below: a guess of -2 can still reach code 0.
  if (!(guess >= -2.0 && guess <= kMaxCode + 2.0)) return false;
  // The guess itself comes first and then the nearer neighbours, so it wins where several codes
  // share a value.
  for (const int d : {0, -1, 1, -2, 2}) {
    const double c = guess + d;
    if (c < 0 || c > kMaxCode) continue;
    const uint32_t candidate = static_cast<uint32_t>(c);
    if (same_bits(reader::code_value(candidate, ch), value)) {
      *code = candidate;
      return true;
    }
  }
  return false;
}

// Slot i of the header is read with slot i of the layout, so `d` must be the description that
// belongs to the block. On false `out` is only partly filled and must not be used.
bool block_of(const StreamDescription &d, const wire::BlockView &b, reader::Block *out) {
  const wire::Header &h = b.header;
  out->sequence = h.sequence;
  out->first_frame = h.first_frame;
  out->frames = h.frames;
  out->markers = b.markers;
  out->gaps = h.gaps;
  out->stats = {};
  out->stats.packets = static_cast<long>(h.packets);
  out->stats.lost_packets = h.lost_packets;
  out->stats.out_of_order = h.out_of_order;
  out->stats.status1 = h.status[0];
  out->stats.status2 = h.status[1];
  out->stats.status3 = h.status[2];
  out->stats.status4 = h.status[3];
  out->backlog = {h.backlog_frames, h.backlog_ring_share};
  out->slots.resize(h.slot_count);
  for (size_t i = 0; i < h.slot_count; ++i) {
    const reader::SlotLayout &layout = d.layout.slots[i];
    reader::SlotRows &rows = out->slots[i];
    rows.first_row = h.slots[i].first_row;
    rows.rows = h.slots[i].rows;
    const size_t channels = static_cast<size_t>(layout.channels);
    const size_t n = rows.rows * channels;
    rows.codes.resize(n);
    rows.values.clear();
    for (size_t k = 0; k < n; ++k) {
      if (h.codes()) {
        const uint32_t c = b.code(i, k);
        // The missing mark is let through explicitly, as it is no converter code to be held to the
        // 24-bit range.
        if (c > kMaxCode && c != reader::kMissingCode) return false;
        // Samples lie row by row with the channels side by side: with 4 channels, sample 6 is row
        // 1, channel 2, and is converted with that channel's setting.
        rows.codes[k] = c;
      } else if (!code_of_value(b.value(i, k), layout.channel[k % channels], &rows.codes[k])) {
        return false;
      }
    }
  }
  return true;
}

void missing_block(const StreamDescription &d, uint64_t first_frame, uint64_t frames,
                   const std::vector<uint64_t> &first_row, const std::vector<uint64_t> &rows,
                   reader::Block *out) {
  *out = reader::Block{};
  out->first_frame = first_frame;
  out->frames = frames;
  out->slots.resize(d.layout.slots.size());
  for (size_t i = 0; i < out->slots.size(); ++i) {
    reader::SlotRows &r = out->slots[i];
    // Slots beyond the end of the given vectors get row 0 and no rows.
    r.first_row = i < first_row.size() ? first_row[i] : 0;
    r.rows = i < rows.size() ? rows[i] : 0;
    r.codes.clear();  // rows without codes: the writers record them as missing
  }
  // A stretch of zero frames gets no marker and no gap count.
  if (frames > 0) {
    out->markers.push_back({first_frame, reader::MarkerKind::lost, frames});
    out->gaps.add(reader::MarkerKind::lost, frames);
  }
}

}  // namespace kvda::tool
