// GoogleTest fixture of the tests that work on an initialised library: the simulated rack of
// rack_config(), kvda_init on it before each case (the rack's request log emptied afterwards,
// so that a case sees only its own requests) and kvda_close after each case.
#pragma once

#include <gtest/gtest.h>

#include "api/init_test_helpers.h"
#include "sim_fixture.h"

namespace kvda::test {

class InitialisedRack : public SimRackTest {
 protected:
  // False keeps what kvda_init sent in the rack's log.
  virtual bool clear_init_requests() const { return true; }

  void SetUp() override {
    SimRackTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
    if (clear_init_requests()) rack().clear_requests();
  }

  void TearDown() override {
    kvda_close();
    SimRackTest::TearDown();
  }
};

}  // namespace kvda::test
