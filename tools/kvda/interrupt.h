// Ctrl-C (SIGINT) and SIGTERM while a command works with the rack: the first one only asks the
// command to end cleanly (stop acquisition, close the file); a second one ends the process.
// Guards nest: the outermost one installs the handlers, inner ones share them.
#pragma once

namespace kvda::tool {

class InterruptGuard {
 public:
  InterruptGuard();   // installs the handlers (the outermost guard)
  ~InterruptGuard();  // restores the previous ones (the outermost guard)
  InterruptGuard(const InterruptGuard &) = delete;
  InterruptGuard &operator=(const InterruptGuard &) = delete;

  // The signal that asked to end, or 0.
  static int signal();
};

// Thrown when a signal ends a wait that cannot be cut short cleanly (a connection attempt that
// is still inside the library): main() leaves with the process, 128 + signal.
struct Interrupted {
  int signal;
};

}  // namespace kvda::tool
