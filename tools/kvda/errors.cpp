// Failures that carry the library's message.
#include "errors.h"

#include "kvda/rack_info.h"

namespace kvda::tool {

Failure library_failure(const std::string &what) {
  const std::string message = library_message();
  if (message.empty()) return Failure(what);
  // A multi-line message (an inventory followed by the reason) goes on lines of its own.
  if (message.find('\n') != std::string::npos) return Failure(what + ":\n" + message);
  return Failure(what + ": " + message);
}

}  // namespace kvda::tool
