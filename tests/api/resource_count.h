// Counts of the process's open descriptors and threads, taken before kvda_init and compared
// after kvda_close, for the tests that show nothing is left behind.
#pragma once

#include <gtest/gtest.h>

#include "api/init_test_helpers.h"
#include "kvda/sim/rack.h"

namespace kvda::test {

// Descriptor and thread counts before kvda_init, compared after kvda_close. The in-process
// rack closes its end of a connection a moment after the library, so the comparison waits for
// the counts to come down (two seconds at most) before it is made.
class ResourceCount {
 public:
  // Taken once the counts have stopped falling: threads and connections that were just ended
  // can linger for a moment.
  ResourceCount()
      : fds_(settled_count(open_descriptors)), threads_(settled_count(running_threads)) {}
  void expect_same(kvda::sim::Rack &rack) const {
    rack.wait_for([&] { return open_descriptors() <= fds_ && running_threads() <= threads_; },
                  2000);
    EXPECT_EQ(open_descriptors(), fds_) << "descriptors";
    EXPECT_EQ(running_threads(), threads_) << "threads";
  }

 private:
  int fds_;
  int threads_;
};

}  // namespace kvda::test
