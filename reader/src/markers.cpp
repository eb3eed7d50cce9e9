// Names of marker kinds as files and programs show them, and the gap tallies.
#include "kvda/reader.h"

namespace kvda::reader {

const char *marker_name(MarkerKind kind) {
  switch (kind) {
    case MarkerKind::sync:
      return "sync";
    case MarkerKind::ext_low:
      return "ext_low";
    case MarkerKind::ext_high:
      return "ext_high";
    case MarkerKind::lost:
      return "lost";
    case MarkerKind::overrun:
      return "overrun";
    case MarkerKind::invalid:
      return "invalid";
    case MarkerKind::lost_unknown:
      return "lost_unknown";
  }
  // Reached only by a value outside the listed kinds; without a default case, compilers can warn
  // when a new kind has no name.
  return "unknown";
}

bool is_gap(MarkerKind kind) {
  return kind == MarkerKind::lost || kind == MarkerKind::overrun || kind == MarkerKind::invalid ||
         kind == MarkerKind::lost_unknown;
}

// An unknown gap is counted as one gap and its `frames` ignored: the decoder passes 0 here, then
// adds any estimated length separately as lost frames.
void GapCounts::add(MarkerKind kind, uint64_t frames) {
  if (kind == MarkerKind::lost) lost_frames += frames;
  if (kind == MarkerKind::overrun) overrun_frames += frames;
  if (kind == MarkerKind::invalid) invalid_frames += frames;
  if (kind == MarkerKind::lost_unknown) ++unknown_gaps;
}

}  // namespace kvda::reader
