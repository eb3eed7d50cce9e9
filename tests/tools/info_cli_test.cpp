// `kvda info` run as a process against kvda-racksim: the default rack as text and as JSON, a
// rack with a blank module, and a version-2 rack.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "racksim.h"

namespace kvda::tooltest {
namespace {

using nlohmann::json;

// The line of the slot table that starts with the slot number.
std::string slot_line(const std::string &out, int slot) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // The blank after the number keeps slot 1 from matching a line that starts with "16". The
    // first match wins and getline has already dropped the newline, so callers can compare the
    // result with a whole line. With no match the result is empty, and the callers' checks then
    // fail.
    if (line.rfind(std::to_string(slot) + " ", 0) == 0) return line;
  }
  return "";
}

TEST(InfoCli, TextShowsTheDefaultRack) {
  RackSim sim;
  const ProcessResult r = kvda({"info", sim.address()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Rack at " + sim.address() + ": RT_RACK_v3. kvda-racksim"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Rack version 3, library 3.3"), std::string::npos);
  // The frame rate is the 48 MHz base clock over the divisor: 48000000 / 48 = 1000000 frames/s.
  EXPECT_NE(r.out.find("divisor 48 (1000000 frames/s), divisor limits 48 to 16383"),
            std::string::npos)
      << r.out;
  struct Row {
    int slot;
    std::vector<std::string> parts;
  };
  // A slot takes one channel per frame, so its rate per channel is the frame rate over its channel
  // count: 1000000 / 16 = 62500 Hz for slot 1. Slot 0 needs divisor 96 while the clock runs at 48,
  // so it takes every other frame ("dec"): 1000000 / 2 / 16 = 31250 Hz. Slot 3 has four channels:
  // 1000000 / 2 / 4 = 125000 Hz.
  const Row rows[] = {
      {0,
       {"kvda10a", "SIM10A-00001", "16/32", " 16 ", " 96 ", "31250 Hz dec  ",
        "  V     0: -10.24..10.24", "3: -0.16..0.16"}},
      {1,
       {"kvda17", "SIM17-00002", "16/16", " 18 ", " 48 ", "62500 Hz", "  V     0: -10.24..10.24",
        "1: -5.12..5.12"}},
      {2, {"kvda85a", "SIM85A-00003", "16/16", "  mV/V  0: -35.713196..35.713196", "4: -2.5..2.5"}},
      {3, {"kvda34", "SIM34-00004", "4/4", "125000 Hz dec", "  V     0: -1.666..3.334"}},
  };
  for (const Row &row : rows) {
    const std::string line = slot_line(r.out, row.slot);
    // Each part is searched for on its own, so neither order nor exact columns are tested. The
    // blanks around " 16 " make it match the column with the bits and not the "16/32" before it.
    for (const std::string &part : row.parts) {
      EXPECT_NE(line.find(part), std::string::npos) << "slot " << row.slot << ": " << part << "\n"
                                                    << line;
    }
  }
  // The whole line is compared here, so an empty slot may show nothing after its dash, not even
  // trailing blanks.
  for (int s = 4; s < 8; ++s)
    EXPECT_EQ(slot_line(r.out, s), std::to_string(s) + "     -");
  EXPECT_NE(r.out.find("Rate/channel      Unit  Ranges\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("no usable calibration"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(InfoCli, JsonGivesTheSameForScripts) {
  RackSim sim;
  const ProcessResult r = kvda({"info", sim.address(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json j = json::parse(r.out);
  EXPECT_EQ(j["address"], sim.address());
  EXPECT_EQ(j["identification"], "RT_RACK_v3. kvda-racksim");
  EXPECT_EQ(j["rack_version"], 3);
  EXPECT_EQ(j["library_version"], "3.3");
  EXPECT_EQ(j["clock"]["base_hz"], 48000000.0);
  EXPECT_EQ(j["clock"]["divisor"], 48);
  EXPECT_EQ(j["clock"]["min_divisor"], 48);
  EXPECT_EQ(j["clock"]["max_divisor"], 16383);
  // j is const, so operator[] cannot add a missing element and must not be given one. The size is
  // therefore asserted before the slots are indexed.
  ASSERT_EQ(j["slots"].size(), 8u);
  const json &s0 = j["slots"][0];
  EXPECT_EQ(s0["model"], "kvda10a");
  EXPECT_EQ(s0["serial"], "SIM10A-00001");
  EXPECT_EQ(s0["type"], 10);
  EXPECT_EQ(s0["variant"], 1);
  EXPECT_EQ(s0["channels"], 16);
  EXPECT_EQ(s0["max_channels"], 32);
  EXPECT_EQ(s0["adc_bits"], 16);
  // 96 is above the clock's 48, which is why this slot is decimated and gives 31250 Hz.
  EXPECT_EQ(s0["min_divisor"], 96);
  EXPECT_EQ(s0["sample_rate_hz"], 31250.0);
  EXPECT_EQ(s0["decimated"], true);
  ASSERT_EQ(s0["ranges"].size(), 4u);
  // Exact comparison of doubles: the JSON must carry the short decimal -10.24. A float widened to
  // double would print as -10.2399997... and fail.
  EXPECT_EQ(s0["ranges"][0]["lo"], -10.24);
  EXPECT_EQ(s0["ranges"][0]["hi"], 10.24);
  EXPECT_EQ(s0["ranges"][3]["hi"], 0.16);
  EXPECT_EQ(s0["ranges"][3]["unit"], "V");
  EXPECT_EQ(s0["unit"], "V");
  EXPECT_EQ(s0["calibration"]["usable"], true);
  // Pairs are counted over all channels the module can have, not just those in use: 32 channels x
  // 4 ranges = 128.
  EXPECT_EQ(s0["calibration"]["pairs"], 128);
  EXPECT_EQ(s0["calibration"]["unusable_pairs"], 0);
  // One entry for each of the 16 channels in use, unlike the pairs above.
  EXPECT_EQ(s0["channel_ranges"].size(), 16u);
  EXPECT_EQ(j["slots"][1]["adc_bits"], 18);
  EXPECT_EQ(j["slots"][1]["decimated"], false);
  EXPECT_EQ(j["slots"][2]["ranges"].size(), 5u);
  EXPECT_EQ(j["slots"][2]["ranges"][0]["exponent"], -3);
  EXPECT_EQ(j["slots"][2]["ranges"][0]["unit"], "mV/V");
  EXPECT_EQ(j["slots"][2]["unit"], "mV/V");
  // The address was given as numbers, so there is no name to report; AHostNameIsLookedUp has the
  // opposite case.
  EXPECT_FALSE(j.contains("host"));
  EXPECT_EQ(j["slots"][3]["ranges"][0]["lo"], -1.666);
  EXPECT_EQ(j["slots"][3]["channels"], 4);
  for (int s = 4; s < 8; ++s)
    EXPECT_EQ(j["slots"][s]["present"], false) << s;
  EXPECT_NE(j["inventory"].get<std::string>().find("slot 3: kvda34, s/n SIM34-00004"),
            std::string::npos);
}

TEST(InfoCli, AnUnrecognisedModuleIsNamed) {
  RackSim sim({"--slot", "5=blank"});
  const ProcessResult text = kvda({"info", sim.address()});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // An unknown module is reported in its slot's line and does not make the command fail.
  EXPECT_EQ(slot_line(text.out, 5), "5     unknown module type 255");
  const ProcessResult j = kvda({"info", sim.address(), "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  EXPECT_EQ(json::parse(j.out)["slots"][5]["unknown_type"], 255);
}

TEST(InfoCli, SlotsWithoutUsableCalibrationInJson) {
  // Two kinds of damage: slot 3's calibration image cannot be read at all, while slot 0 has a
  // single pair overwritten with zeros. Slot 1 is left alone for comparison.
  RackSim sim({"--fault", "image-fail=3", "--eeprom-pair", "0:5:2=0:0"});
  const ProcessResult r = kvda({"info", sim.address(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json j = json::parse(r.out);
  // One unusable pair out of 128 is enough to make the slot's calibration unusable.
  EXPECT_EQ(j["slots"][0]["calibration"]["usable"], false);
  EXPECT_EQ(j["slots"][0]["calibration"]["unusable_pairs"], 1);
  EXPECT_EQ(j["slots"][1]["calibration"]["usable"], true);
  EXPECT_EQ(j["slots"][3]["calibration"]["usable"], false);
  EXPECT_EQ(j["slots"][3]["calibration"]["pairs"], 24);
  EXPECT_EQ(j["slots"][3]["calibration"]["unusable_pairs"], 24);
  // The library's inventory stays as the library wrote it.
  EXPECT_NE(j["inventory"].get<std::string>().find("slot 3: kvda34, s/n SIM34-00004"),
            std::string::npos);
}

// The library takes dotted IPv4 text only; the tool looks host names up.
TEST(InfoCli, AHostNameIsLookedUp) {
  RackSim sim({}, "127.0.0.1");
  const ProcessResult text = kvda({"info", "localhost"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("Rack at localhost (127.0.0.1): RT_RACK_v3. kvda-racksim\n", 0), 0u)
      << text.out;
  const ProcessResult j = kvda({"info", "localhost", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  EXPECT_EQ(json::parse(j.out)["address"], "127.0.0.1");
  EXPECT_EQ(json::parse(j.out)["host"], "localhost");
}

TEST(InfoCli, AVersionTwoRack) {
  // This rack's clock runs at 192, which is also slot 0's minimum, so the slot keeps up with every
  // frame and is not decimated.
  RackSim sim({"--rack-version", "2"});
  const ProcessResult r = kvda({"info", sim.address(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json j = json::parse(r.out);
  EXPECT_EQ(j["rack_version"], 2);
  EXPECT_EQ(j["clock"]["divisor"], 192);
  EXPECT_EQ(j["slots"][0]["min_divisor"], 192);
  EXPECT_EQ(j["slots"][0]["decimated"], false);
}

}  // namespace
}  // namespace kvda::tooltest
