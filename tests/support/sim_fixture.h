// GoogleTest fixture that runs a simulated rack (kvda::sim::Rack) on a loopback address of its
// own, so that test processes running in parallel never meet each other's rack.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kvda/sim/rack.h"

namespace kvda::test {

// Starts a rack with the given configuration on a free 127.0.x.y; retries a few addresses in
// case another process takes the chosen one first. Fails the test (fatal) if none works.
inline std::unique_ptr<kvda::sim::Rack> start_sim_rack(const kvda::sim::RackConfig &cfg,
                                                       std::string *address) {
  std::string error;
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto rack = std::make_unique<kvda::sim::Rack>(cfg);
    const std::string ip = kvda::sim::free_loopback_address();
    if (rack->start(ip, &error)) {
      *address = ip;
      return rack;
    }
  }
  ADD_FAILURE() << "cannot start the simulated rack: " << error;
  return nullptr;
}

// Override rack_config() to change the rack; rack() and address() are valid in the test body.
// Tests that build a rack per case can call restart_rack(cfg) instead.
class SimRackTest : public ::testing::Test {
 protected:
  virtual kvda::sim::RackConfig rack_config() { return kvda::sim::RackConfig::default_rack(); }

  void SetUp() override { restart_rack(rack_config()); }

  void TearDown() override { stop_rack(); }

  void restart_rack(const kvda::sim::RackConfig &cfg) {
    stop_rack();
    rack_ = start_sim_rack(cfg, &address_);
    ASSERT_TRUE(rack_ != nullptr);
  }

  void stop_rack() {
    if (rack_) rack_->stop();
    rack_.reset();
  }

  kvda::sim::Rack &rack() { return *rack_; }
  const std::string &address() const { return address_; }

  std::unique_ptr<kvda::sim::Rack> rack_;
  std::string address_;
};

}  // namespace kvda::test
