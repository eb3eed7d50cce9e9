// `kvda info`: the rack's description as text for people and as JSON for scripts.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "session.h"

namespace kvda::tool {

// `name` is the rack's name as the user gave it, shown next to the address when it differs.
// Both read kvdcfg for the slots' calibration pairs.
std::string info_text(const RackInfo &info, const std::string &name = "");
nlohmann::json info_json(const RackInfo &info, const std::string &name = "");

// A float as the shortest decimal that reads back as the same float (-10.24, not
// -10.239999771118164), for text and JSON meant to be read by people.
double tidy(float value);
std::string number_text(double value);

int run_info(const std::string &address, bool json);

}  // namespace kvda::tool
