// Names of marker kinds and recording ends as they appear in files and summaries.
#include "recording.h"

namespace kvda::tool {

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
  }
  return "unknown";
}

bool is_gap(MarkerKind kind) {
  return kind == MarkerKind::lost || kind == MarkerKind::overrun || kind == MarkerKind::invalid;
}

const char *end_name(Outcome::End end) {
  switch (end) {
    case Outcome::End::complete:
      return "complete";
    case Outcome::End::interrupted:
      return "interrupted";
    case Outcome::End::failed:
      return "failed";
  }
  return "unknown";
}

}  // namespace kvda::tool
