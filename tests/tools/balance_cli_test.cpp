// `kvda balance` against the simulator's bridge module (model 85a in slot 2, whose channel c
// reads mid-scale at potentiometer 96 + 5c): the potentiometers it finds and the offsets it
// prints, which only --write-eeprom makes outlive the connection (a later recording's
// calibration attributes show what the module's EEPROM holds).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "racksim.h"
#include "recording_file.h"

namespace kvda::tooltest {
namespace {

struct ChannelBalance {
  int potentiometer = -1;
  double offset = 0;
};

// The 16 channel lines of the slot's table in the output.
std::vector<ChannelBalance> parse_balance(const std::string &out) {
  std::vector<ChannelBalance> b;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int channel = 0, range = 0, pot = 0;
    double offset = 0;
    if (std::sscanf(line.c_str(), " %d %d %d (0x%*x) %lf", &channel, &range, &pot, &offset) == 4 &&
        channel == static_cast<int>(b.size())) {
      b.push_back(ChannelBalance{pot, offset});
    }
  }
  return b;
}

// The slot-2 offsets of range 0 that a new connection reads from the module.
std::vector<double> stored_offsets(const RackSim &sim, const TempDir &dir, const char *name) {
  const std::string file = dir.file(name);
  const ProcessResult r = kvda({"record", sim.address(), "-o", file, "--frames", "640", "-q"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_hdf5_recording(file).slot(2).attributes.at("calibration_offset").numbers;
}

void expect_balanced(const std::vector<ChannelBalance> &b) {
  ASSERT_EQ(b.size(), 16u);
  for (int c = 0; c < 16; ++c) {
    EXPECT_NEAR(b[c].potentiometer, 96 + 5 * c, 2) << "channel " << c;
    EXPECT_TRUE(std::isfinite(b[c].offset));
  }
}

TEST(BalanceCli, WithoutWriteTheOffsetsEndWithTheConnection) {
  RackSim sim;
  TempDir dir;
  const std::vector<double> before = stored_offsets(sim, dir, "before.h5");
  const ProcessResult r = kvda({"balance", sim.address()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("slot 2  kvda85a  serial SIM85A-00003"), std::string::npos) << r.out;
  const std::vector<ChannelBalance> b = parse_balance(r.out);
  expect_balanced(b);
  EXPECT_NE(b[0].offset, before[0]);
  EXPECT_EQ(stored_offsets(sim, dir, "after.h5"), before);
}

TEST(BalanceCli, WithWriteTheModuleKeepsTheOffsets) {
  RackSim sim;
  TempDir dir;
  const std::vector<double> before = stored_offsets(sim, dir, "before.h5");
  const ProcessResult r = kvda({"balance", sim.address(), "--write-eeprom"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("calibration image written to the module's EEPROM"), std::string::npos);
  const std::vector<ChannelBalance> b = parse_balance(r.out);
  expect_balanced(b);
  const std::vector<double> after = stored_offsets(sim, dir, "after.h5");
  ASSERT_EQ(after.size(), 16u);
  for (int c = 0; c < 16; ++c) {
    EXPECT_NEAR(after[c], b[c].offset, 1e-5 * std::abs(b[c].offset)) << "channel " << c;
    EXPECT_NE(after[c], before[c]) << "channel " << c;
  }
}

TEST(BalanceCli, ARackWithoutBridgeModules) {
  RackSim sim({"--slot", "2=absent"});
  const ProcessResult r = kvda({"balance", sim.address()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("kvda balance: autobalance failed: No kvda85 modules"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace kvda::tooltest
