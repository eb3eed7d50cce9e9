// `kvda info`: connects, reads the table, clock and inventory, and prints them.
#include "info.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "calibration.h"
#include "session.h"

namespace kvda::tool {

// Turns one reading of the rack into a printout. run_info opens a session, fills a RackInfo and
// hands it to info_text or info_json, which build their result without printing it; run_info then
// writes it to stdout. Both builders also read the global kvdcfg through check_calibration, so
// they must run while that table still describes the same rack. Range limits go through tidy,
// which parses a float's shortest decimal form back as a double: 0.1f gives 0.1, where a plain
// widening would give 0.10000000149.
double tidy(float value) {
  char text[32];
  // to_chars writes no terminator, so it is offered one byte less than the buffer holds and r.ptr
  // always has room for the '\0'.
  const auto r = std::to_chars(text, text + sizeof text - 1, value);
  *r.ptr = '\0';
  return std::strtod(text, nullptr);
}

std::string number_text(double value) {
  char text[48];
  // NaN and the infinities leave here because converting them to long long below would be
  // undefined.
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
  if (value == static_cast<double>(static_cast<long long>(value)) && value < 1e15 &&
      value > -1e15) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  } else {
    // Nine significant digits are enough for fractions, but whole numbers need the branch above:
    // 1234567890 would come out here as 1.23456789e+09.
    std::snprintf(text, sizeof text, "%.9g", value);
  }
  return text;
}

namespace {

// Gives for example "0: -10.24..10.24  1: -5.12..5.12". The number before each colon is the index
// that `kvda record --range` takes as R, so the order of s.ranges must be kept.
std::string ranges_text(const SlotInfo &s) {
  std::string text;
  for (size_t i = 0; i < s.ranges.size(); ++i) {
    const RangeLimits &r = s.ranges[i];
    if (!text.empty()) text += "  ";
    text += std::to_string(i) + ": " + number_text(tidy(r.lo)) + ".." + number_text(tidy(r.hi));
  }
  return text;
}

// The table has one unit column per slot, so the first range speaks for the slot; a slot without
// ranges gets an empty string. The JSON also gives each range its own unit.
std::string slot_unit(const SlotInfo &s) {
  return s.ranges.empty() ? "" : reader::unit_name(s.ranges[0].exponent);
}

// Meant for a slot whose check is not usable. When every pair is 0 no single pair is worth naming;
// otherwise the text gives the count and the first bad pair, as in "3 of 64 pairs are ...".
std::string calibration_line(const SlotInfo &s, const CalibrationCheck &c) {
  std::string text = "Slot " + std::to_string(s.slot) + ": no usable calibration: ";
  if (c.all_zero()) {
    text += "all " + std::to_string(c.pairs) + " pairs are 0 (its EEPROM image could not be read)";
  } else {
    text += std::to_string(c.unusable) + " of " + std::to_string(c.pairs) +
            (c.unusable == 1 ? " pairs is" : " pairs are") + " 0, NaN or infinite (" +
            pair_text(c.first_channel, c.first_range, c.first_scale, c.first_offset) + ")";
  }
  return text +
         "; values from it would be wrong, so recordings refuse the slot unless --raw "
         "keeps converter codes\n";
}

}  // namespace

std::string info_text(const RackInfo &info, const std::string &name) {
  std::string out;
  char line[512];
  const std::string where =
      name.empty() || name == info.address ? info.address : name + " (" + info.address + ")";
  std::snprintf(line, sizeof line, "Rack at %s: %s\n", where.c_str(), info.identification.c_str());
  out += line;
  std::snprintf(line, sizeof line, "Rack version %d, library %s\n", info.rack_version,
                info.library_version.c_str());
  out += line;
  std::snprintf(line, sizeof line,
                "Clock: base %s Hz, divisor %d (%s frames/s), divisor limits %d to %d\n\n",
                number_text(info.base_clock).c_str(), info.divisor,
                number_text(info.frame_rate()).c_str(), info.min_divisor, info.max_divisor);
  out += line;
  std::snprintf(line, sizeof line, "%-4s  %-8s  %-14s  %-8s  %-4s  %-7s  %-16s  %-4s  %s\n", "Slot",
                "Model", "Serial", "Channels", "Bits", "Min div", "Rate/channel", "Unit", "Ranges");
  out += line;
  // Collected apart and appended after the loop, so that the warnings do not break up the table
  // rows.
  std::string notes;
  for (const SlotInfo &s : info.slots) {
    if (!s.present) {
      // A negative unknown_type means there is no type number to report, and the row shows only a
      // dash.
      if (s.unknown_type >= 0) {
        std::snprintf(line, sizeof line, "%-4d  unknown module type %d\n", s.slot, s.unknown_type);
      } else {
        std::snprintf(line, sizeof line, "%-4d  -\n", s.slot);
      }
      out += line;
      continue;
    }
    const std::string channels = std::to_string(s.channels) + "/" + std::to_string(s.max_channels);
    const std::string rate = number_text(s.sample_rate) + " Hz" + (s.decimated ? " dec" : "");
    std::snprintf(line, sizeof line, "%-4d  %-8s  %-14s  %-8s  %-4d  %-7d  %-16s  %-4s  %s\n",
                  s.slot, s.model.c_str(), s.serial.c_str(), channels.c_str(), s.adc_bits,
                  s.min_divisor, rate.c_str(), slot_unit(s).c_str(), ranges_text(s).c_str());
    out += line;
    const CalibrationCheck c = check_calibration(kvdcfg[s.slot]);
    if (!c.usable()) notes += calibration_line(s, c);
  }
  if (!notes.empty()) out += "\n" + notes;
  return out;
}

nlohmann::json info_json(const RackInfo &info, const std::string &name) {
  using nlohmann::json;
  json slots = json::array();
  for (const SlotInfo &s : info.slots) {
    // An absent slot keeps just these two keys, plus unknown_type where there is one, so a script
    // must test "present" before it reads the rest.
    json j = {{"slot", s.slot}, {"present", s.present}};
    if (!s.present) {
      if (s.unknown_type >= 0) j["unknown_type"] = s.unknown_type;
      slots.push_back(j);
      continue;
    }
    json ranges = json::array();
    for (size_t i = 0; i < s.ranges.size(); ++i) {
      ranges.push_back({{"index", i},
                        {"lo", tidy(s.ranges[i].lo)},
                        {"hi", tidy(s.ranges[i].hi)},
                        {"exponent", s.ranges[i].exponent},
                        {"unit", reader::unit_name(s.ranges[i].exponent)}});
    }
    const CalibrationCheck c = check_calibration(kvdcfg[s.slot]);
    // update merges into j, so the slot and present keys set above stay.
    j.update({{"model", s.model},
              {"type", s.type},
              {"variant", s.variant},
              {"serial", s.serial},
              {"adc_bits", s.adc_bits},
              {"channels", s.channels},
              {"max_channels", s.max_channels},
              {"min_divisor", s.min_divisor},
              {"sample_rate_hz", s.sample_rate},
              {"decimated", s.decimated},
              {"unit", slot_unit(s)},
              {"ranges", ranges},
              {"channel_ranges", s.channel_range},
              {"calibration",
               {{"usable", c.usable()}, {"pairs", c.pairs}, {"unusable_pairs", c.unusable}}}});
    slots.push_back(j);
  }
  json out = {{"address", info.address},
              {"identification", info.identification},
              {"rack_version", info.rack_version},
              {"library_version", info.library_version},
              {"clock",
               {{"base_hz", info.base_clock},
                {"divisor", info.divisor},
                {"min_divisor", info.min_divisor},
                {"max_divisor", info.max_divisor},
                {"frame_rate_hz", info.frame_rate()}}},
              {"slots", slots},
              {"inventory", info.inventory}};
  // "host" appears only when the user's name for the rack differs from its address, the same
  // condition under which the text shows both.
  if (!name.empty() && name != info.address) out["host"] = name;
  return out;
}

int run_info(const std::string &address, bool json) {
  // Nothing is recorded here, so the minimum ring will do. The session stays in scope until the
  // output is written, since the formatting still uses session.name() and kvdcfg.
  Session session(address, Session::kMinRing);
  const RackInfo info = read_rack_info(session);
  note_streaming(session, "kvda info");
  if (json) {
    const nlohmann::json j = info_json(info, session.name());
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
    // would throw and lose the whole report.
    std::fputs((j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(),
               stdout);
  } else {
    std::fputs(info_text(info, session.name()).c_str(), stdout);
  }
  return 0;
}

}  // namespace kvda::tool
