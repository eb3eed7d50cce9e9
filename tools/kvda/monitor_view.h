// How `kvda monitor` shows its streams: lines of text for the live view and `--once`, and
// JSON for `--once --json`.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor_stats.h"

namespace kvda::tool {

// The state of one endpoint besides its streams.
struct EndpointState {
  std::string endpoint;
  bool silent = false;
  double silent_s = 0;
  unsigned long rejected = 0;
};

std::vector<std::string> monitor_lines(const std::vector<const StreamWatch *> &streams,
                                       const std::vector<EndpointState> &endpoints,
                                       StreamWatch::Clock::time_point now);

nlohmann::json monitor_json(const std::vector<const StreamWatch *> &streams,
                            const std::vector<EndpointState> &endpoints,
                            StreamWatch::Clock::time_point now);

// "[----=====|====-----]": the channel's range from lo to hi, the values from min to max, the
// mean.
std::string range_bar(double lo, double hi, const ChannelSums &sums, int width);

}  // namespace kvda::tool
