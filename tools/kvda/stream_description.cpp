// Building the stream's description and reading it back with every field checked: a
// subscriber trusts nothing that came over the network, and a description that does not hold
// together is refused as a whole.
#include "stream_description.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "info.h"

namespace kvda::tool {
namespace {

using nlohmann::json;

// Writes one slot the way slot_of reads it back. Two of the values are derived: `unit` comes from
// the exponent and channel_of does not read it, while `frames_per_row` is compared by slot_of with
// the figure it works out itself, so the two ends must compute it alike.
json slot_json(const reader::SlotLayout &s) {
  json channels = json::array();
  for (const reader::ChannelSetting &c : s.channel) {
    channels.push_back({{"range", c.range},
                        {"lo", tidy(c.lo)},
                        {"hi", tidy(c.hi)},
                        {"exponent", c.exponent},
                        {"unit", reader::unit_name(c.exponent)},
                        {"scale", tidy(c.scale)},
                        {"offset", tidy(c.offset)}});
  }
  return {{"slot", s.slot},
          {"type", s.type},
          {"variant", s.variant},
          {"model", s.model},
          {"serial", s.serial},
          {"adc_bits", s.adc_bits},
          {"channels", s.channels},
          {"max_channels", s.max_channels},
          {"min_divisor", s.min_divisor},
          {"decimated", s.decimated},
          {"frames_per_row", s.frames_per_row()},
          {"sample_rate_hz", s.sample_rate},
          {"library_sample_rate_hz", s.library_sample_rate},
          {"channel", channels}};
}

// Field access that throws DescriptionError instead of the JSON library's exceptions.
const json &field(const json &j, const char *name) {
  // Both tests have to come before the lookup below: operator[] on a const JSON object neither
  // inserts nor throws for a missing key, its behaviour is simply undefined.
  if (!j.is_object() || !j.contains(name)) {
    throw DescriptionError(std::string("the description has no ") + name);
  }
  return j[name];
}

std::string text(const json &j, const char *name) {
  const json &v = field(j, name);
  if (!v.is_string()) throw DescriptionError(std::string(name) + " is not a text");
  // A longer text is cut to 256 bytes, not refused, and the cut comes before the clean-up so that
  // printable never sees more than that.
  return reader::printable(v.get<std::string>().substr(0, 256));
}

double number(const json &j, const char *name, double lo, double hi) {
  const json &v = field(j, name);
  if (!v.is_number()) throw DescriptionError(std::string(name) + " is not a number");
  const double d = v.get<double>();
  // Put as a negation so that a NaN, which compares false with both bounds, is refused as well.
  if (!(d >= lo && d <= hi)) throw DescriptionError(std::string(name) + " is out of range");
  return d;
}

// Takes only numbers written as integers: 8 passes, 8.0 does not. The bounds have to fit an int,
// since the result is cast to one.
int integer(const json &j, const char *name, int lo, int hi) {
  const json &v = field(j, name);
  if (!v.is_number_integer()) throw DescriptionError(std::string(name) + " is not an integer");
  // The range is tested on a double because reading an int directly would narrow a large value
  // first: 4294967297 would become 1 and pass a test for 0 to 255, whereas as a double it is
  // plainly out of range.
  const double d = v.get<double>();
  if (!(d >= lo && d <= hi)) throw DescriptionError(std::string(name) + " is out of range");
  return static_cast<int>(d);
}

bool flag(const json &j, const char *name) {
  const json &v = field(j, name);
  if (!v.is_boolean()) throw DescriptionError(std::string(name) + " is not true or false");
  return v.get<bool>();
}

// The bounds of 1e30 lie well inside what a float can hold (about 3.4e38), so the casts from
// double are defined for whatever number passes.
reader::ChannelSetting channel_of(const json &j) {
  reader::ChannelSetting c;
  c.range = integer(j, "range", 0, 255);
  c.lo = static_cast<float>(number(j, "lo", -1e30, 1e30));
  c.hi = static_cast<float>(number(j, "hi", -1e30, 1e30));
  c.exponent = integer(j, "exponent", -30, 30);
  c.scale = static_cast<float>(number(j, "scale", -1e30, 1e30));
  c.offset = static_cast<float>(number(j, "offset", -1e30, 1e30));
  return c;
}

// The order of the reads matters: `channels` is the lower bound for `max_channels` and the length
// expected of the channel list, and the frames_per_row comparison needs the layout fields read
// before it.
reader::SlotLayout slot_of(const json &j) {
  reader::SlotLayout s;
  s.slot = integer(j, "slot", 0, 7);
  s.type = integer(j, "type", 0, 255);
  s.variant = integer(j, "variant", 0, 255);
  s.model = text(j, "model");
  s.serial = text(j, "serial");
  s.adc_bits = integer(j, "adc_bits", 1, 24);
  s.channels = integer(j, "channels", 1, wire::kMaxChannels);
  // n & (n - 1) clears the lowest set bit, so only a power of 2 leaves nothing: 8 & 7 is 0, but 6
  // & 5 is 4. Zero would pass too, but the range above starts at 1.
  if ((s.channels & (s.channels - 1)) != 0) throw DescriptionError("channels is not a power of 2");
  s.max_channels = integer(j, "max_channels", s.channels, wire::kMaxChannels);
  s.min_divisor = integer(j, "min_divisor", 0, 65535);
  s.decimated = flag(j, "decimated");
  // The received figure is only compared, not stored, because the layout computes its own.
  // StreamTracker later converts between rows and frames with it, so a server that counts
  // differently must be refused here.
  if (integer(j, "frames_per_row", 1, 64) != s.frames_per_row()) {
    throw DescriptionError("frames_per_row does not match the channels");
  }
  s.sample_rate = number(j, "sample_rate_hz", 0, 1e9);
  s.library_sample_rate = number(j, "library_sample_rate_hz", 0, 1e9);
  const json &channels = field(j, "channel");
  // The length is settled before the entries are read, so the finished layout holds exactly one
  // setting for each active channel.
  if (!channels.is_array() || channels.size() != static_cast<size_t>(s.channels)) {
    throw DescriptionError("a slot whose channel list does not match its channels");
  }
  for (const json &c : channels)
    s.channel.push_back(channel_of(c));
  return s;
}

RunFacts run_of(const json &j) {
  RunFacts r;
  // Read through number, not integer, because the upper half of the 32-bit range does not fit an
  // int. A double represents all 32-bit values exactly.
  r.run = static_cast<uint32_t>(number(j, "run", 0, 4294967295.0));
  r.state = text(j, "state");
  if (r.state != "running" && r.state != "stopped" && r.state != "ended") {
    throw DescriptionError("unknown state");
  }
  const std::string values = text(j, "values");
  if (values != "float32" && values != "codes") throw DescriptionError("unknown values");
  // From here on the sample type is a single bool, which matches_layout compares with the flag in
  // the header of each block.
  r.codes = values == "codes";
  r.frames = static_cast<uint64_t>(number(j, "frames", 0, 1e18));
  r.blocks = static_cast<uint64_t>(number(j, "blocks", 0, 1e18));
  const json &end = field(j, "end");
  // A null `end` is how describe_stream writes a run without an end reason, and it leaves r.end at
  // none.
  if (!end.is_null()) {
    const std::string reason = text(end, "reason");
    // The name is looked up among the reasons from 1 upwards. A text that matches nothing leaves
    // r.end at none, and so would the word "none", so both are refused after the loop and null
    // stays the one way to say that there is no end.
    for (uint8_t k = 1; k <= wire::kLastEndReason; ++k) {
      if (reason == wire::end_reason_name(static_cast<wire::EndReason>(k))) {
        r.end = static_cast<wire::EndReason>(k);
      }
    }
    if (r.end == wire::EndReason::none) throw DescriptionError("unknown end reason");
    r.end_message = text(end, "message");
  }
  return r;
}

}  // namespace

// Pads with zeros to a fixed width, so 255 becomes 00000000000000ff, and parse_description insists
// on that width. As a text the id also survives JSON readers that keep numbers as doubles, which
// are exact only up to 2^53.
std::string stream_id_text(uint64_t id) {
  char t[24];
  std::snprintf(t, sizeof t, "%016" PRIx64, id);
  return t;
}

json describe_stream(const ServerFacts &server, const reader::RackInfo &rack,
                     const reader::Layout &layout, const RunFacts &run) {
  json slots = json::array();
  for (const reader::SlotLayout &s : layout.slots)
    slots.push_back(slot_json(s));
  // Stays null unless the run has an end reason; run_of relies on the difference between null and
  // an object.
  json end = nullptr;
  if (run.end != wire::EndReason::none) {
    end = {{"reason", wire::end_reason_name(run.end)}, {"message", run.end_message}};
  }
  // The key names are shared with parse_description, which refuses a description lacking a key it
  // reads. It passes over the others, such as `control`, the two security entries and
  // `started_utc`.
  return {{"format", "kvda-serve"},
          {"version", wire::kVersion},
          {"stream_id", stream_id_text(server.stream_id)},
          {"server",
           {{"publish", server.publish},
            {"control", server.control},
            {"data_security", server.data_security},
            {"control_security", server.control_security},
            {"started_utc", server.started_utc}}},
          {"rack", info_json(rack)},
          {"stream",
           {{"run", run.run},
            {"state", run.state},
            {"values", run.codes ? "codes" : "float32"},
            {"block_frames", server.block_frames},
            {"kind", layout.kind == reader::StreamKind::packets ? "packets" : "frames"},
            {"rack_version", layout.rack_version},
            {"divisor", layout.divisor},
            {"frame_rate_hz", layout.frame_rate},
            {"ring_samples", layout.ring_samples},
            {"frames", run.frames},
            {"blocks", run.blocks},
            {"end", end},
            {"slots", slots}}}};
}

StreamDescription parse_description(const std::string &text_in) {
  // With the last argument false, malformed JSON gives a discarded value instead of an exception
  // of the JSON library, so the caller has only DescriptionError to expect.
  const json j = json::parse(text_in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw DescriptionError("the description is not JSON");
  // Checked before the rest so that a description of another version is refused as such and not
  // for some field that happens to differ.
  if (text(j, "format") != "kvda-serve" || integer(j, "version", 0, 65535) != wire::kVersion) {
    throw DescriptionError("not a description of this format version");
  }
  StreamDescription d;
  const std::string id = text(j, "stream_id");
  // std::stoull alone would accept leading blanks, a sign or a 0x prefix, and would throw its own
  // exceptions. Sixteen lower-case digits are exactly 64 bits, so the conversion below can neither
  // fail nor overflow.
  if (id.size() != 16 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw DescriptionError("stream_id is not 16 hexadecimal digits");
  }
  d.stream_id = std::stoull(id, nullptr, 16);
  const json &server = field(j, "server");
  d.publish = text(server, "publish");
  const json &rack = field(j, "rack");
  d.address = text(rack, "address");
  d.identification = text(rack, "identification");
  d.library_version = text(rack, "library_version");
  const json &stream = field(j, "stream");
  d.run = run_of(stream);
  d.block_frames = static_cast<uint64_t>(number(stream, "block_frames", 64, 1 << 20));
  // A multiple of 64 holds whole rows for any frames_per_row that divides 64: 256 frames are 32
  // rows of 8 frames.
  if (d.block_frames % 64 != 0) throw DescriptionError("block_frames is not a multiple of 64");
  reader::Layout &l = d.layout;
  const std::string kind = text(stream, "kind");
  if (kind != "packets" && kind != "frames") throw DescriptionError("unknown stream kind");
  l.kind = kind == "packets" ? reader::StreamKind::packets : reader::StreamKind::frames;
  l.rack_version = integer(stream, "rack_version", 0, 255);
  l.divisor = integer(stream, "divisor", 0, 65535);
  l.frame_rate = number(stream, "frame_rate_hz", 0, 1e9);
  l.ring_samples = static_cast<uint32_t>(number(stream, "ring_samples", 0, 4294967295.0));
  const json &slots = field(stream, "slots");
  if (!slots.is_array() || slots.size() > wire::kMaxSlots) {
    throw DescriptionError("slots is not a list of at most 8");
  }
  for (const json &s : slots) {
    l.slots.push_back(slot_of(s));
    // Each slot number must be greater than the one before, which also rules out duplicates.
    // decode_block demands the same order of a block's header, so the two lists can be compared
    // index by index.
    if (l.slots.size() > 1 && l.slots.back().slot <= l.slots[l.slots.size() - 2].slot) {
      throw DescriptionError("slots out of order");
    }
  }
  return d;
}

}  // namespace kvda::tool
