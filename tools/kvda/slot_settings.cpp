// Parsing and applying the slot settings of `kvda record`.
#include "slot_settings.h"

#include <cerrno>
#include <cstdlib>

#include "errors.h"
#include "kvda.h"

namespace kvda::tool {
namespace {

// Accepts plain digits only, so signs, spaces and empty text are refused. The limit of 9 digits
// keeps the value at 999999999 or less, which fits a 32-bit long, so strtol cannot overflow. `out`
// is written only on success.
bool to_int(const std::string &text, int lo, int hi, int *out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

int slot_of(const std::string &text, const std::string &option, const std::string &whole) {
  int slot = 0;
  if (!to_int(text, 0, 7, &slot)) {
    throw UsageError(option + ": slot must be 0 to 7 in '" + whole + "'");
  }
  return slot;
}

// Hands the edited kvdcfg record of the slot to the library; callers change the record first, and
// `what` names the change that was refused.
void update_slot(int slot, const std::string &what) {
  if (kvda_update(slot) < 0) throw library_failure("slot " + std::to_string(slot) + ": " + what);
}

void require_module(int slot) {
  if (kvdcfg[slot].type == 0) throw Failure("slot " + std::to_string(slot) + " is empty");
}

}  // namespace

// "2=16" gives slot 2 with 16 channels. A missing number, as in "2=", reaches to_int as empty text
// and is refused there.
ChannelCount parse_channel_count(const std::string &text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) throw UsageError("--channels wants SLOT=N, not '" + text + "'");
  ChannelCount c;
  c.slot = slot_of(text.substr(0, eq), "--channels", text);
  if (!to_int(text.substr(eq + 1), 1, 32, &c.channels)) {
    throw UsageError("--channels: N must be 1 to 32 in '" + text + "'");
  }
  return c;
}

RangeChoice parse_range_choice(const std::string &text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) throw UsageError("--range wants SLOT[:CH]=R, not '" + text + "'");
  const std::string where = text.substr(0, eq);
  const size_t colon = where.find(':');
  RangeChoice r;
  // Without a colon the substr takes all of `where`, and the channel keeps its initial value.
  // "3:5=1" gives slot 3, channel 5, range 1.
  r.slot = slot_of(where.substr(0, colon), "--range", text);
  if (colon != std::string::npos && !to_int(where.substr(colon + 1), 0, 31, &r.channel)) {
    throw UsageError("--range: channel must be 0 to 31 in '" + text + "'");
  }
  // 255 is only what fits the uint8_t the range is stored in; apply_settings checks the index
  // against the module's own number of ranges.
  if (!to_int(text.substr(eq + 1), 0, 255, &r.range)) {
    throw UsageError("--range: R must be a range index (0, 1, ...) in '" + text + "'");
  }
  return r;
}

SlotSettings parse_slot_settings(const std::vector<std::string> &channels,
                                 const std::vector<std::string> &ranges) {
  SlotSettings s;
  for (const std::string &c : channels)
    s.counts.push_back(parse_channel_count(c));
  for (const std::string &r : ranges)
    s.ranges.push_back(parse_range_choice(r));
  return s;
}

// Counts go before ranges because a range's channel is checked against the count just set: after
// "2=16", channel 12 of slot 2 is accepted. Each setting is applied as it is reached, so a throw
// part way leaves the earlier ones in place. A divisor of 0 leaves the clock alone.
void apply_settings(const std::vector<ChannelCount> &counts, const std::vector<RangeChoice> &ranges,
                    int divisor) {
  for (const ChannelCount &c : counts) {
    require_module(c.slot);
    kvdcfg[c.slot].num_channels = static_cast<uint8_t>(c.channels);
    update_slot(c.slot, std::to_string(c.channels) + " channels refused");
  }
  for (const RangeChoice &r : ranges) {
    require_module(r.slot);
    kvda_slot_t &rec = kvdcfg[r.slot];
    if (r.channel >= rec.num_channels) {
      throw Failure("slot " + std::to_string(r.slot) + " has " + std::to_string(rec.num_channels) +
                    " active channels; channel " + std::to_string(r.channel) + " is not one");
    }
    if (r.range >= rec.num_ranges) {
      throw Failure("slot " + std::to_string(r.slot) + ": invalid range " +
                    std::to_string(r.range) + "; its ranges are 0 to " +
                    std::to_string(rec.num_ranges - 1) + " (see kvda info)");
    }
    // A negative channel passes the check above and means every active channel of the slot. The
    // record is filled first and sent once.
    for (int ch = 0; ch < rec.num_channels; ++ch) {
      if (r.channel < 0 || ch == r.channel) rec.channel[ch].range = static_cast<uint8_t>(r.range);
    }
    update_slot(r.slot, "range " + std::to_string(r.range) + " refused");
  }
  if (divisor != 0) {
    // A negative result is a library error with its own message; a positive one means the divisor
    // is out of bounds, so the limits are fetched to name them.
    const int result = kvda_set_clock_divisor(divisor);
    if (result < 0)
      throw library_failure("cannot set the clock divisor " + std::to_string(divisor));
    if (result > 0) {
      double base = 0;
      int lo = 0, hi = 0;
      kvda_get_clock(&base, &lo, &hi);
      throw Failure("clock divisor " + std::to_string(divisor) + " is outside the rack's limits " +
                    std::to_string(lo) + " to " + std::to_string(hi));
    }
  }
}

}  // namespace kvda::tool
