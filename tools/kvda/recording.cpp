// Names of recording ends as they appear in files and summaries.
#include "recording.h"

namespace kvda::tool {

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
