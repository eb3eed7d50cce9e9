// `kvda info`: connects, reads the table, clock and inventory, and prints them.
#include "info.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "session.h"

namespace kvda::tool {

double tidy(float value) {
  char text[32];
  const auto r = std::to_chars(text, text + sizeof text - 1, value);
  *r.ptr = '\0';
  return std::strtod(text, nullptr);
}

std::string number_text(double value) {
  char text[48];
  if (value == static_cast<double>(static_cast<long long>(value)) && value < 1e15 &&
      value > -1e15) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  } else {
    std::snprintf(text, sizeof text, "%.9g", value);
  }
  return text;
}

namespace {

std::string ranges_text(const SlotInfo &s) {
  std::string text;
  bool scaled = false;
  for (size_t i = 0; i < s.ranges.size(); ++i) {
    const RangeLimits &r = s.ranges[i];
    if (!text.empty()) text += "  ";
    text += std::to_string(i) + ": " + number_text(tidy(r.lo)) + ".." + number_text(tidy(r.hi));
    scaled = scaled || r.exponent != 0;
  }
  if (scaled && !s.ranges.empty()) text += "  (x1e" + std::to_string(s.ranges[0].exponent) + ")";
  return text;
}

}  // namespace

std::string info_text(const RackInfo &info) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "Rack at %s: %s\n", info.address.c_str(),
                info.identification.c_str());
  out += line;
  std::snprintf(line, sizeof line, "Rack version %d, library %s\n", info.rack_version,
                info.library_version.c_str());
  out += line;
  std::snprintf(line, sizeof line,
                "Clock: base %s Hz, divisor %d (%s frames/s), divisor limits %d to %d\n\n",
                number_text(info.base_clock).c_str(), info.divisor,
                number_text(info.frame_rate()).c_str(), info.min_divisor, info.max_divisor);
  out += line;
  std::snprintf(line, sizeof line, "%-4s  %-8s  %-14s  %-8s  %-4s  %-7s  %-16s  %s\n", "Slot",
                "Model", "Serial", "Channels", "Bits", "Min div", "Rate/channel", "Ranges");
  out += line;
  for (const SlotInfo &s : info.slots) {
    if (!s.present) {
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
    std::snprintf(line, sizeof line, "%-4d  %-8s  %-14s  %-8s  %-4d  %-7d  %-16s  %s\n", s.slot,
                  s.model.c_str(), s.serial.c_str(), channels.c_str(), s.adc_bits, s.min_divisor,
                  rate.c_str(), ranges_text(s).c_str());
    out += line;
  }
  return out;
}

nlohmann::json info_json(const RackInfo &info) {
  using nlohmann::json;
  json slots = json::array();
  for (const SlotInfo &s : info.slots) {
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
                        {"exponent", s.ranges[i].exponent}});
    }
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
              {"ranges", ranges},
              {"channel_ranges", s.channel_range}});
    slots.push_back(j);
  }
  return {{"address", info.address},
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
}

int run_info(const std::string &address, bool json) {
  Session session(address, Session::kMinRing);
  const RackInfo info = read_rack_info(session);
  if (json) {
    std::fputs(
        (info_json(info).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")
            .c_str(),
        stdout);
  } else {
    std::fputs(info_text(info).c_str(), stdout);
  }
  return 0;
}

}  // namespace kvda::tool
