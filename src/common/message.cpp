// Writing kvda_message: every text comes from the table in codes.h through set_message or
// append_message, which end here.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/codes.h"

namespace kvda::message_detail {

void write(bool append, const char *format, ...) {
  std::size_t used = 0;
  if (append) {
    used = std::strlen(kvda_message);
    if (used + 1 >= sizeof kvda_message) return;
  }
  va_list args;
  va_start(args, format);
  std::vsnprintf(kvda_message + used, sizeof kvda_message - used, format, args);
  va_end(args);
}

}  // namespace kvda::message_detail
