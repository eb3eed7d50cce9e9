// Signal handlers that only note the signal; the command polls it between ring reads.
#include "interrupt.h"

#include <signal.h>

#include <atomic>

namespace kvda::tool {
namespace {

std::atomic<int> received{0};
struct sigaction previous_int, previous_term;

extern "C" void note_signal(int sig) {
  received.store(sig);
}

}  // namespace

InterruptGuard::InterruptGuard() {
  received.store(0);
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;  // a second signal takes its default action
  sigaction(SIGINT, &sa, &previous_int);
  sigaction(SIGTERM, &sa, &previous_term);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGINT, &previous_int, nullptr);
  sigaction(SIGTERM, &previous_term, nullptr);
}

int InterruptGuard::signal() {
  return received.load();
}

}  // namespace kvda::tool
