// The fixture of most serve tests: a simulated rack of the default kind in the test's own
// process on a loopback address of its own, so that the test knows what it sends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim_fixture.h"

namespace kvda::servetest {

class ServedRack : public ::testing::Test {
 protected:
  void SetUp() override {
    rack_ = test::start_sim_rack(sim::RackConfig::default_rack(), &address_);
    ASSERT_TRUE(rack_);
  }
  std::unique_ptr<sim::Rack> rack_;
  std::string address_;
};

}  // namespace kvda::servetest
