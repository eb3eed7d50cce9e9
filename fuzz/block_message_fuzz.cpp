// Fuzz target: arbitrary data messages as a subscriber of kvda serve receives them. The input
// is a part count (one byte, up to 12) and then each part as a 16-bit big-endian length and its
// bytes. Decoding must refuse what does not hold together; what it accepts must be safe to read
// in full: every slot part exactly rows x channels samples, every marker inside its block.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "wire_format.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kvda;
  fuzz::Input in(data, size);
  const std::size_t count = in.u8() % 13;
  std::vector<wire::Part> parts;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t got = 0;
    const std::uint8_t *p = in.bytes(in.u16(), &got);
    parts.push_back({p, got});
  }
  if (in.left() > 0) parts.push_back({data + (size - in.left()), in.left()});
  wire::BlockView v;
  std::string why;
  if (parts.empty() || !wire::decode_block(parts.data(), parts.size(), &v, &why)) return 0;
  const wire::Header &h = v.header;
  if (v.slots.size() != h.slot_count) fail("slot parts and slot count differ");
  double sum = 0;
  for (std::size_t i = 0; i < v.slots.size(); ++i) {
    const std::size_t n = static_cast<std::size_t>(h.slots[i].rows) * h.slots[i].channels;
    if (v.slots[i].size != 4 * n) fail("a slot part of the wrong size");
    for (std::size_t k = 0; k < n; ++k)
      sum += v.code(i, k);
  }
  for (const reader::Marker &m : v.markers) {
    if (m.frame < h.first_frame || m.frame - h.first_frame >= h.frames) fail("marker outside");
    if (reader::is_gap(m.kind) && m.frames > h.first_frame + h.frames - m.frame) fail("gap");
  }
  if (h.end_of_stream() && v.end_message.size() > wire::kMaxEndMessage) fail("end message");
  return sum < 0 ? 1 : 0;
}
