// Names of recording ends as they appear in files and summaries.
#include "recording.h"

#include "errors.h"
#include "interrupt.h"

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

int exit_status(const Outcome &o) {
  switch (o.end) {
    case Outcome::End::complete:
      return kExitOk;
    case Outcome::End::interrupted:
      return kExitSignalBase + InterruptGuard::signal();
    case Outcome::End::failed:
      break;
  }
  throw Failure(o.reason);
}

}  // namespace kvda::tool
