// Fuzz target: arbitrary bytes as a control request of kvda serve. The parser must refuse
// anything but one well-formed request with a RequestError (never another exception, a crash
// or a hang), and whatever it accepts must lie within the limits a request may ask for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "serve_request.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

void check(const kvda::tool::Configuration &c) {
  if (c.empty()) fail("an empty configure request was accepted");
  if (c.divisor && (*c.divisor < 1 || *c.divisor > 65535)) fail("divisor out of range");
  if (c.channels.size() > 256 || c.ranges.size() > 256) fail("too many entries");
  for (const kvda::tool::ChannelCount &n : c.channels) {
    if (n.slot < 0 || n.slot > 7 || n.channels < 1 || n.channels > 32) fail("channel count");
  }
  for (const kvda::tool::RangeChoice &r : c.ranges) {
    if (r.slot < 0 || r.slot > 7 || r.channel < -1 || r.channel > 31 || r.range < 0 ||
        r.range > 255) {
      fail("range choice");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  try {
    const kvda::tool::Request r = kvda::tool::parse_request(text);
    if (r.kind == kvda::tool::RequestKind::configure) check(r.configuration);
  } catch (const kvda::tool::RequestError &) {
  }
  return 0;
}
