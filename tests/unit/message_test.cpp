// Appends to kvda_message: after the text already there, cut at the buffer's end, always
// terminated, so that a long inventory can never run past the 1024 bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/codes.h"

using kvda::append_message;
using kvda::msg;

namespace {

TEST(MessageAppend, WritesAfterTheTextAlreadyThere) {
  std::strcpy(kvda_message, "Device: x");
  append_message<msg::module_line>(3, 85, "a", "S1");
  EXPECT_STREQ(kvda_message, "Device: x\n slot 3: kvda85a, s/n S1");
}

TEST(MessageAppend, StopsAtTheBufferEnd) {
  struct Case {
    std::size_t already;  // characters in the buffer before the append
    std::size_t expected;
  };
  // The line appended: "\n slot 3: kvda85a, s/n " and 40 characters, 63 in all.
  const std::string serial(40, 'z');
  for (const Case c : {Case{1000, 1023}, Case{1022, 1023}, Case{1023, 1023}, Case{10, 10 + 63}}) {
    std::memset(kvda_message, 'x', sizeof kvda_message);
    kvda_message[c.already] = '\0';
    std::memset(kvda_message + c.already + 1, 'y', sizeof kvda_message - c.already - 1);
    append_message<msg::module_line>(3, 85, "a", serial.c_str());
    ASSERT_NE(std::memchr(kvda_message, '\0', sizeof kvda_message), nullptr) << c.already;
    EXPECT_EQ(std::strlen(kvda_message), c.expected) << c.already;
  }
}

}  // namespace
