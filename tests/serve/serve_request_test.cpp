// Control requests as the server parses them: every well-formed request means one thing, and
// anything else (not JSON, wrong types, unknown fields, out-of-range numbers, deep nesting,
// huge texts) is refused with a message saying what is wrong.
#include <gtest/gtest.h>

#include "serve_request.h"

namespace kvda::tool {
namespace {

// Passes JSON texts straight to parse_request, with no server or socket. Accepted texts are
// checked by the kind and configuration of the Request returned, refused ones by the RequestError
// thrown and, in the table of cases, by a piece of its message.
TEST(ServeRequest, WellFormedRequests) {
  EXPECT_EQ(parse_request(R"({"request": "describe"})").kind, RequestKind::describe);
  EXPECT_EQ(parse_request(R"({"request":"status"})").kind, RequestKind::status);
  EXPECT_EQ(parse_request(R"( {"request": "start"} )").kind, RequestKind::start);
  EXPECT_EQ(parse_request(R"({"request": "stop"})").kind, RequestKind::stop);
  const Request r = parse_request(
      R"({"request": "configure", "divisor": 480, "raw": true,
          "channels": [{"slot": 0, "channels": 4}],
          "ranges": [{"slot": 1, "range": 1}, {"slot": 1, "channel": 5, "range": 0}]})");
  ASSERT_EQ(r.kind, RequestKind::configure);
  EXPECT_EQ(r.configuration.divisor, 480);
  EXPECT_EQ(r.configuration.raw, true);
  // The size is asserted, not just expected, because the next lines index into the list.
  ASSERT_EQ(r.configuration.channels.size(), 1u);
  EXPECT_EQ(r.configuration.channels[0].slot, 0);
  EXPECT_EQ(r.configuration.channels[0].channels, 4);
  ASSERT_EQ(r.configuration.ranges.size(), 2u);
  // An entry that names no channel parses as -1, which keeps it apart from channel 0.
  EXPECT_EQ(r.configuration.ranges[0].channel, -1);
  EXPECT_EQ(r.configuration.ranges[1].channel, 5);
  EXPECT_EQ(r.configuration.ranges[1].range, 0);
}

TEST(ServeRequest, AnythingElseIsRefusedWithAReason) {
  struct Case {
    std::string text;
    // A part of the expected message, not the whole of it.
    const char *says;
  };
  // Numbers are tried just past their limits: divisor 0 and 65536, slot 8, channel 32, range 256.
  // 18446744073709551617 is 2^64 + 1, which would pass as 1 if it wrapped. Some texts have two
  // faults and fix which is reported: a thousand open brackets are also unfinished JSON, and the
  // field 'a' is also unknown, yet both must be refused for their depth. The 70000 spaces precede
  // a valid request, so length alone refuses it.
  const Case cases[] = {
      {"", "not JSON"},
      {"{", "not JSON"},
      {"\xff\xfe{}", "not JSON"},
      {R"({"request": "st\u00e4tus"})", "unknown request"},
      {"[\"describe\"]", "JSON object"},
      {"\"describe\"", "JSON object"},
      {"{}", "needs a \"request\""},
      {R"({"request": 5})", "needs a \"request\""},
      {R"({"request": "reboot"})", "unknown request 'reboot'"},
      {R"({"request": "status", "verbose": true})", "unknown field 'verbose'"},
      {R"({"request": "status", "request": "stop"})", "the field 'request' is given twice"},
      {R"({"request": "configure", "ranges": [{"slot": 0, "slot": 1, "range": 0}]})",
       "'slot' is given twice"},
      {R"({"request": "configure"})", "needs divisor"},
      {R"({"request": "configure", "divisor": 0})", "divisor must be 1 to 65535"},
      {R"({"request": "configure", "divisor": 65536})", "divisor must be 1 to 65535"},
      {R"({"request": "configure", "divisor": -48})", "divisor must be 1 to 65535"},
      {R"({"request": "configure", "divisor": 48.5})", "divisor must be an integer"},
      {R"({"request": "configure", "divisor": "48"})", "divisor must be an integer"},
      {R"({"request": "configure", "divisor": 1e400})", "not JSON"},
      {R"({"request": "configure", "divisor": 18446744073709551617})", "must be an integer"},
      {R"({"request": "configure", "raw": 1})", "raw must be true or false"},
      {R"({"request": "configure", "channels": {"slot": 0}})", "channels must be an array"},
      {R"({"request": "configure", "channels": [5]})", "must be an object"},
      {R"({"request": "configure", "channels": [{"slot": 8, "channels": 4}]})",
       "slot must be 0 to 7"},
      {R"({"request": "configure", "channels": [{"slot": 0}]})", "needs slot and channels"},
      {R"({"request": "configure", "channels": [{"slot": 0, "channels": 64}]})",
       "channels must be 1 to 32"},
      {R"({"request": "configure", "ranges": [{"slot": 0, "range": 1, "gain": 2}]})",
       "unknown field 'gain'"},
      {R"({"request": "configure", "ranges": [{"slot": 0, "channel": 32, "range": 1}]})",
       "channel must be 0 to 31"},
      {R"({"request": "configure", "ranges": [{"slot": 0, "range": 256}]})",
       "range must be 0 to 255"},
      {std::string(R"({"request": "status", ")") + std::string(100, 'x') + "\": 1}",
       "unknown field 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...'"},
      {std::string(1000, '['), "nested too deeply"},
      {"{\"request\": \"status\", \"a\": [[[[1]]]]}", "nested too deeply"},
      {std::string(70000, ' ') + R"({"request": "status"})", "too long"},
  };
  for (const Case &c : cases) {
    try {
      // An exception of another type is not caught below and fails the test.
      parse_request(c.text);
      // Does not end the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.text.substr(0, 80);
    } catch (const RequestError &e) {
      // Texts are cut to 80 characters in the output, as some cases run to thousands.
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
          << c.text.substr(0, 80) << " -> " << e.what();
    }
  }
}

// Each entry is well formed and within its ranges, and the whole text is only about 7200
// characters; it is the 300 entries together that must be refused.
TEST(ServeRequest, ManyEntriesAreBounded) {
  std::string many = R"({"request": "configure", "ranges": [)";
  for (int i = 0; i < 300; ++i)
    many += std::string(i ? "," : "") + R"({"slot": 0, "range": 0})";
  many += "]}";
  EXPECT_THROW(parse_request(many), RequestError);
}

}  // namespace
}  // namespace kvda::tool
