// The library's message buffer, read as the tool reports failures.
#include "errors.h"

#include <cstring>

#include "kvda.h"

namespace kvda::tool {

std::string library_message() {
  std::string text(kvda_message, strnlen(kvda_message, sizeof kvda_message));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  while (!text.empty() && text.front() == '\n')
    text.erase(text.begin());
  return text;
}

Failure library_failure(const std::string &what) {
  const std::string message = library_message();
  if (message.empty()) return Failure(what);
  // A multi-line message (an inventory followed by the reason) goes on lines of its own.
  if (message.find('\n') != std::string::npos) return Failure(what + ":\n" + message);
  return Failure(what + ": " + message);
}

}  // namespace kvda::tool
