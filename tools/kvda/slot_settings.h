// The slot settings `kvda record` takes on its command line (--channels SLOT=N, --range
// SLOT[:CH]=R, --divisor D): parsing, then applying them through the library before recording.
#pragma once

#include <string>
#include <vector>

namespace kvda::tool {

struct ChannelCount {
  int slot = 0;
  int channels = 0;
};

struct RangeChoice {
  int slot = 0;
  int channel = -1;  // -1: every active channel of the slot
  int range = 0;
};

// Throw UsageError naming the option and the text when it does not parse.
ChannelCount parse_channel_count(const std::string &text);
RangeChoice parse_range_choice(const std::string &text);

// The --channels and --range texts of a command line, parsed (throws UsageError as above).
struct SlotSettings {
  std::vector<ChannelCount> counts;
  std::vector<RangeChoice> ranges;
};
SlotSettings parse_slot_settings(const std::vector<std::string> &channels,
                                 const std::vector<std::string> &ranges);

// Applies the settings to the rack in this order: channel counts, ranges, divisor (0 keeps the
// current one). Throws Failure, with the library's message where it gives one.
void apply_settings(const std::vector<ChannelCount> &counts, const std::vector<RangeChoice> &ranges,
                    int divisor);

}  // namespace kvda::tool
