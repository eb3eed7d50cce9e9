// Runs the example application examples/acquire.c against a simulated rack and checks what it
// prints: the inventory, and per slot the mean of each shown channel, which must be the
// simulator's constant input converted back through the calibration pairs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "api/init_test_helpers.h"
#include "sim_fixture.h"

using namespace kvda::test;
using kvda::sim::RackConfig;
using kvda::sim::Signal;

namespace {

#ifdef KVDA_ACQUIRE_PROGRAM
constexpr const char *kProgram = KVDA_ACQUIRE_PROGRAM;
#else
constexpr const char *kProgram = nullptr;
#endif

struct ProgramRun {
  int status = -1;
  std::string output;
};

ProgramRun run_program(const std::string &arguments) {
  // `timeout` bounds a hung run; the program itself records for the given seconds.
  const std::string command = std::string("timeout 30 ") + kProgram + " " + arguments;
  ProgramRun run;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    run.output += buffer;
  run.status = pclose(pipe);
  return run;
}

// The numbers after "means:" on the line for `slot`, or none.
std::vector<double> means_of(const std::string &output, int slot) {
  std::istringstream lines(output);
  std::string line;
  const std::string head = "slot " + std::to_string(slot) + ": ";
  while (std::getline(lines, line)) {
    if (line.rfind(head, 0) != 0) continue;
    const std::size_t at = line.find("means:");
    if (at == std::string::npos) continue;
    std::istringstream values(line.substr(at + 6));
    std::vector<double> means;
    double v;
    while (values >> v)
      means.push_back(v);
    return means;
  }
  return {};
}

class ExampleAcquire : public SimRackTest {
 protected:
  RackConfig rack_config() override {
    RackConfig cfg = rack_with(3, {{0, module_slot(10, 1, "EX-10A")},
                                   {3, module_slot(34, 0, "EX-34")},
                                   {6, module_slot(17, 0, "EX-17")}});
    for (int c = 0; c < 4; ++c) {
      cfg.slots[0].signals[c] = Signal{Signal::constant, 0, 0, kInput10a[c]};
      cfg.slots[3].signals[c] = Signal{Signal::constant, 0, 0, kInput34[c]};
      cfg.slots[6].signals[c] = Signal{Signal::constant, 0, 0, kInput17[c]};
    }
    return cfg;
  }
  static constexpr double kInput10a[4] = {-2.0, 0.5, 1.25, 7.5};
  static constexpr double kInput34[4] = {0.8, -0.4, 2.5, 0.0};
  static constexpr double kInput17[4] = {4.0, -1.5, -9.0, 0.125};
};

TEST_F(ExampleAcquire, PrintsTheInventoryAndTheInputValues) {
  ASSERT_NE(kProgram, nullptr) << "the example program is not built";
  // Four channels, range 0, half a second, divisor 4800 (10 kHz frames).
  const ProgramRun run = run_program(address() + " 4 0 0.5 4800");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  EXPECT_NE(run.output.find("Device: " + default_id(3) +
                            "\n slot 0: kvda10a, s/n EX-10A"
                            "\n slot 3: kvda34, s/n EX-34"
                            "\n slot 6: kvda17, s/n EX-17\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("clock: 48000000 Hz / 4800"), std::string::npos) << run.output;

  struct Expect {
    int slot;
    const double *input;
    double tolerance;  // two steps of the converter in range 0
  };
  for (const Expect &e :
       {Expect{0, kInput10a, 2 * 20.48 / 65536}, Expect{3, kInput34, 2 * 5.0 / 65536},
        Expect{6, kInput17, 2 * 20.48 / 262144}}) {
    const std::vector<double> means = means_of(run.output, e.slot);
    ASSERT_EQ(means.size(), 4u) << "slot " << e.slot << "\n" << run.output;
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(means[c], e.input[c], e.tolerance) << "slot " << e.slot << " channel " << c;
    }
  }
}

TEST_F(ExampleAcquire, ReportsAFailedInitAndExitsNonZero) {
  ASSERT_NE(kProgram, nullptr) << "the example program is not built";
  const ProgramRun run = run_program("not-an-address 2>&1");
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_NE(run.output.find("kvda_init: Cannot connect to server"), std::string::npos)
      << run.output;
}

}  // namespace
