// Parsing control requests: the size and nesting are bounded before the JSON parser sees the
// text, every field is checked for its type and range, and unknown fields are refused, so a
// request either means exactly one thing or gets an error reply that says what is wrong.
#include "serve_request.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kvda::tool {
namespace {

using nlohmann::json;

constexpr int kMaxDepth = 4;  // {"ranges": [{"slot": 1}]} is three deep
// Applies to each array by itself: a request may carry 256 channels entries and 256 ranges
// entries.
constexpr size_t kMaxEntries = 256;

// The deepest nesting of arrays and objects, outside strings; stops counting past the limit.
int nesting(const std::string &text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      // A backslash hides just the one character after it: in "a\"[" the quote does not end the
      // string and the bracket is not counted, while in "a\\" the second backslash is used up and
      // the quote does end it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // The caller only compares with kMaxDepth, so the scan ends at the first bracket that makes
      // five, whatever the true depth is.
      if (deepest > kMaxDepth) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// A name from the request, fit to be quoted in a reply.
std::string shown(const std::string &name) {
  std::string out;
  for (const char c : name) {
    if (out.size() >= 40) {
      out += "...";
      break;
    }
    out += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return "'" + out + "'";
}

// lo and hi must not be negative, since both are cast to unsigned for the comparison. The range is
// checked before the value is narrowed to int, so a huge number is refused rather than wrapped.
// 5.0 is refused as well: the parser holds it as a float.
int integer(const json &j, const std::string &where, int lo, int hi) {
  if (!j.is_number_integer()) throw RequestError(where + " must be an integer");
  // Non-negative numbers are held unsigned, negative ones signed: compare each in its own type.
  const bool in_range =
      j.is_number_unsigned()
          ? j.get<json::number_unsigned_t>() >= static_cast<json::number_unsigned_t>(lo) &&
                j.get<json::number_unsigned_t>() <= static_cast<json::number_unsigned_t>(hi)
          : j.get<json::number_integer_t>() >= lo && j.get<json::number_integer_t>() <= hi;
  if (!in_range) {
    throw RequestError(where + " must be " + std::to_string(lo) + " to " + std::to_string(hi));
  }
  return static_cast<int>(j.get<json::number_integer_t>());
}

// The object must have been checked with is_object() first, because key() works only on an
// object's iterators.
void only_fields(const json &object, std::initializer_list<const char *> allowed,
                 const std::string &where) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char *a : allowed)
      known = known || it.key() == a;
    if (!known) throw RequestError("unknown field " + shown(it.key()) + " in " + where);
  }
}

// Returns its own argument, so the callers loop over the request's array without a copy. An empty
// array passes and yields an empty list.
const json &entries(const json &j, const char *name) {
  if (!j.is_array()) throw RequestError(std::string(name) + " must be an array");
  if (j.size() > kMaxEntries) throw RequestError(std::string(name) + " has too many entries");
  return j;
}

std::vector<ChannelCount> channel_counts(const json &j) {
  std::vector<ChannelCount> out;
  for (const json &e : entries(j, "channels")) {
    if (!e.is_object()) throw RequestError("each channels entry must be an object");
    only_fields(e, {"slot", "channels"}, "a channels entry");
    // Presence is tested before the lookups below: operator[] on a const json must not be given a
    // missing key.
    if (!e.contains("slot") || !e.contains("channels")) {
      throw RequestError("a channels entry needs slot and channels");
    }
    ChannelCount c;
    c.slot = integer(e["slot"], "slot", 0, 7);
    c.channels = integer(e["channels"], "channels", 1, 32);
    // Entries keep the request's order, and two for the same slot are both passed on.
    out.push_back(c);
  }
  return out;
}

std::vector<RangeChoice> range_choices(const json &j) {
  std::vector<RangeChoice> out;
  for (const json &e : entries(j, "ranges")) {
    if (!e.is_object()) throw RequestError("each ranges entry must be an object");
    only_fields(e, {"slot", "channel", "range"}, "a ranges entry");
    if (!e.contains("slot") || !e.contains("range")) {
      throw RequestError("a ranges entry needs slot and range");
    }
    RangeChoice r;
    r.slot = integer(e["slot"], "slot", 0, 7);
    // Without a channel field, r.channel keeps the default that RangeChoice gives it.
    if (e.contains("channel")) r.channel = integer(e["channel"], "channel", 0, 31);
    r.range = integer(e["range"], "range", 0, 255);
    out.push_back(r);
  }
  return out;
}

Configuration configuration(const json &request) {
  only_fields(request, {"request", "divisor", "channels", "ranges", "raw"}, "a configure request");
  Configuration c;
  if (request.contains("divisor")) c.divisor = integer(request["divisor"], "divisor", 1, 65535);
  if (request.contains("channels")) c.channels = channel_counts(request["channels"]);
  if (request.contains("ranges")) c.ranges = range_choices(request["ranges"]);
  // An absent raw differs from false: Server::configure leaves its setting alone when c.raw is
  // unset, and switches it off for false.
  if (request.contains("raw")) {
    if (!request["raw"].is_boolean()) throw RequestError("raw must be true or false");
    c.raw = request["raw"].get<bool>();
  }
  if (c.empty()) throw RequestError("a configure request needs divisor, channels, ranges or raw");
  return c;
}

}  // namespace

// These strings are also the protocol's spelling: parse_request matches the request field against
// them.
const char *request_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::describe:
      return "describe";
    case RequestKind::status:
      return "status";
    case RequestKind::start:
      return "start";
    case RequestKind::stop:
      return "stop";
    case RequestKind::configure:
      return "configure";
  }
  return "unknown";
}

// Refuses by throwing RequestError, which Server::answer counts and turns into the error reply.
// Nothing in the server has been changed by then.
Request parse_request(const std::string &text) {
  if (text.size() > kMaxRequestBytes) throw RequestError("the request is too long");
  if (nesting(text) > kMaxDepth) throw RequestError("the request is nested too deeply");
  // A field given twice would mean whichever the parser keeps: such a request means nothing.
  std::vector<std::vector<std::string>> keys;
  std::string twice;
  // Keeps a stack with one list of names for each open object. In {"ranges": [{"slot": 1},
  // {"slot": 2}]} the second slot meets a fresh list and is fine, while {"slot": 1, "slot": 2} is
  // noted. The first repeat is kept for the error message, and returning true keeps every value in
  // the result.
  const json::parser_callback_t note_keys = [&](int, json::parse_event_t event, json &parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty()) {
      std::vector<std::string> &seen = keys.back();
      const std::string &key = parsed.get_ref<const std::string &>();
      if (std::find(seen.begin(), seen.end(), key) != seen.end() && twice.empty()) twice = key;
      seen.push_back(key);
    }
    return true;
  };
  // The false turns parser exceptions off: bad text gives a discarded value, which has to be
  // tested before anything else is read from it.
  const json request = json::parse(text, note_keys, false);
  if (request.is_discarded()) throw RequestError("the request is not JSON");
  if (!twice.empty()) throw RequestError("the field " + shown(twice) + " is given twice");
  if (!request.is_object()) throw RequestError("the request must be a JSON object");
  if (!request.contains("request") || !request["request"].is_string()) {
    throw RequestError("the request needs a \"request\" field naming it");
  }
  const std::string name = request["request"].get<std::string>();
  Request r;
  // A new kind has to be added to this list as well as to request_name, or its name is refused as
  // unknown.
  for (RequestKind k : {RequestKind::describe, RequestKind::status, RequestKind::start,
                        RequestKind::stop, RequestKind::configure}) {
    if (name != request_name(k)) continue;
    r.kind = k;
    if (k == RequestKind::configure) {
      r.configuration = configuration(request);
    } else {
      // The other requests take no further field: {"request": "stop", "run": 3} is refused, not
      // carried out with run ignored.
      only_fields(request, {"request"}, std::string("a ") + request_name(k) + " request");
    }
    return r;
  }
  throw RequestError("unknown request " + shown(name) +
                     "; known: describe, status, start, stop, configure");
}

}  // namespace kvda::tool
