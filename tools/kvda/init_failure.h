// Why kvda_init failed, in words a user can act on. The library's own text stays as it is (some
// of its texts name the step, not the cause: "Rack not found" when the identification request
// got no answer); this adds what failed around it, judged from the text, how long the attempt
// took and what the table holds afterwards (the slots discovery found, the calibration images
// that arrived).
#pragma once

#include <string>

#include "kvda.h"

namespace kvda::tool {

struct InitAttempt {
  std::string address;  // as the user named the rack
  std::string message;  // kvda_message after the failure
  double seconds = 0;   // how long kvda_init took
};

// Registers kvda_init's callback, which notes what the calibration images hold once they are
// read (a failed kvda_init releases them), for explain_init_failure; and removes it again.
// Both on the thread that calls kvda_init, around the call.
void watch_calibration_images();
void stop_watching_calibration_images();

// "cannot open the rack at ADDR: <the library's reason>" and, where the tool can tell more,
// lines of explanation below it. Call after kvda_init has returned.
std::string explain_init_failure(const InitAttempt &attempt);

}  // namespace kvda::tool
