// Signal handlers that only note the signal; the command polls it between its waits.
#include "interrupt.h"

#include <signal.h>

#include <atomic>

namespace kvda::tool {
namespace {

std::atomic<int> received{0};
int depth = 0;  // guards alive; only the command's thread makes them
struct sigaction previous_int, previous_term;

extern "C" void note_signal(int sig) {
  received.store(sig);
}

}  // namespace

InterruptGuard::InterruptGuard() {
  if (depth++ > 0) return;
  received.store(0);
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;  // a second signal takes its default action
  sigaction(SIGINT, &sa, &previous_int);
  sigaction(SIGTERM, &sa, &previous_term);
}

InterruptGuard::~InterruptGuard() {
  if (--depth > 0) return;
  sigaction(SIGINT, &previous_int, nullptr);
  sigaction(SIGTERM, &previous_term, nullptr);
}

int InterruptGuard::signal() {
  return received.load();
}

}  // namespace kvda::tool
