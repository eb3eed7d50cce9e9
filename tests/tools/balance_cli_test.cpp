// `kvda balance` against the simulator's bridge module (model 85a in slot 2, whose channel c
// reads mid-scale at potentiometer 96 + 5c): the potentiometers it finds, the offsets and the
// means before and after it prints, and offsets that only --write-eeprom makes outlive the
// connection (a later recording's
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
  double before = 0, after = 0;  // the channel's mean value
};

// The 16 channel lines of the slot's table in the output, every value in mV/V.
std::vector<ChannelBalance> parse_balance(const std::string &out) {
  std::vector<ChannelBalance> b;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int channel = 0, range = 0, pot = 0;
    ChannelBalance c;
    if (std::sscanf(line.c_str(), " %d %d %d (0x%*x) %lf mV/V %lf mV/V %lf mV/V", &channel, &range,
                    &pot, &c.offset, &c.before, &c.after) == 6 &&
        channel == static_cast<int>(b.size())) {
      c.potentiometer = pot;
      b.push_back(c);
    }
  }
  return b;
}

// The slot-2 pairs of range 0 that a new connection reads from the module.
struct Pairs {
  std::vector<double> scale, offset;
};
Pairs stored_pairs(const RackSim &sim, const TempDir &dir, const char *name) {
  const std::string file = dir.file(name);
  const ProcessResult r = kvda({"record", sim.address(), "-o", file, "--frames", "640", "-q"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Attributes a = read_hdf5_recording(file).slot(2).attributes;
  return {a.at("calibration_scale").numbers, a.at("calibration_offset").numbers};
}

// Channel c reads mid-scale at potentiometer 96 + 5c, 100 codes per step: before balancing (at
// 127) its mean is that code through the module's pair, after balancing 0 within a few codes.
// The bridge's 50 Hz sine averages out over the measured stretch.
void expect_balanced(const std::vector<ChannelBalance> &b, const Pairs &stored) {
  ASSERT_EQ(b.size(), 16u);
  ASSERT_EQ(stored.scale.size(), 16u);
  for (int c = 0; c < 16; ++c) {
    EXPECT_NEAR(b[c].potentiometer, 96 + 5 * c, 2) << "channel " << c;
    EXPECT_TRUE(std::isfinite(b[c].offset));
    const double scale = stored.scale[c];
    const double code = 32768.0 + 100.0 * (96 + 5 * c - 127);
    EXPECT_NEAR(b[c].before, code * scale + stored.offset[c], 3 * std::abs(scale)) << c;
    EXPECT_NEAR(b[c].after, 0, 3 * std::abs(scale)) << "channel " << c;
  }
}

TEST(BalanceCli, WithoutWriteTheOffsetsEndWithTheConnection) {
  RackSim sim;
  TempDir dir;
  const Pairs before = stored_pairs(sim, dir, "before.h5");
  const ProcessResult r = kvda({"balance", sim.address()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("slot 2  kvda85a  serial SIM85A-00003\n  channel  range  potentiometer  "
                       "offset            mean before       mean after\n"),
            std::string::npos)
      << r.out;
  const std::vector<ChannelBalance> b = parse_balance(r.out);
  expect_balanced(b, before);
  EXPECT_NE(b[0].offset, before.offset[0]);
  EXPECT_EQ(stored_pairs(sim, dir, "after.h5").offset, before.offset);
}

TEST(BalanceCli, WithWriteTheModuleKeepsTheOffsets) {
  RackSim sim;
  TempDir dir;
  const Pairs before = stored_pairs(sim, dir, "before.h5");
  const ProcessResult r = kvda({"balance", sim.address(), "--write-eeprom"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("calibration image written to the module's EEPROM"), std::string::npos);
  const std::vector<ChannelBalance> b = parse_balance(r.out);
  expect_balanced(b, before);
  const std::vector<double> after = stored_pairs(sim, dir, "after.h5").offset;
  ASSERT_EQ(after.size(), 16u);
  for (int c = 0; c < 16; ++c) {
    EXPECT_NEAR(after[c], b[c].offset, 1e-5 * std::abs(b[c].offset)) << "channel " << c;
    EXPECT_NE(after[c], before.offset[c]) << "channel " << c;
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
