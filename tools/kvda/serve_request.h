// The control requests `kvda serve` answers, parsed and checked from untrusted JSON text before
// anything acts on them. Pure: no sockets and no rack, so that it can be fuzzed on its own.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "slot_settings.h"

namespace kvda::tool {

enum class RequestKind { describe, status, start, stop, configure };
const char *request_name(RequestKind kind);

// The settings a configure request may carry, as `kvda serve` takes them on its command line.
struct Configuration {
  std::optional<int> divisor;
  std::vector<ChannelCount> channels;
  std::vector<RangeChoice> ranges;
  std::optional<bool> raw;
  bool empty() const { return !divisor && channels.empty() && ranges.empty() && !raw; }
};

struct Request {
  RequestKind kind = RequestKind::describe;
  Configuration configuration;  // for configure
};

// The text of a RequestError is what the error reply says.
struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr size_t kMaxRequestBytes = 64 * 1024;

// Throws RequestError for anything but one well-formed request.
Request parse_request(const std::string &text);

}  // namespace kvda::tool
