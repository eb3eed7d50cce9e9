// Ctrl-C (SIGINT) and SIGTERM during a recording or capture: the first one only asks the
// command to end cleanly (stop acquisition, close the file); a second one ends the process.
#pragma once

namespace kvda::tool {

class InterruptGuard {
 public:
  InterruptGuard();   // installs the handlers
  ~InterruptGuard();  // restores the previous ones
  InterruptGuard(const InterruptGuard &) = delete;
  InterruptGuard &operator=(const InterruptGuard &) = delete;

  // The signal that asked to end, or 0.
  static int signal();
};

}  // namespace kvda::tool
