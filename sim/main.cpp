// kvda-racksim: serves a simulated rack until SIGINT, SIGTERM or the --duration bound.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "kvda/sim/cli.h"
#include "kvda/sim/rack.h"

// Turns the command line into a rack configuration, starts the rack, then sleeps in a loop until a
// stop signal arrives or the time bound passes. Order matters: the signals are blocked before the
// rack exists, and the log callback is installed before start. The exit code is 2 for bad options,
// 1 for a failed start and 0 otherwise.
int main(int argc, char **argv) {
  std::vector<std::string> args(argv, argv + argc);
  kvda::sim::CliOptions opt;
  std::string error;
  if (!kvda::sim::parse_cli(args, &opt, &error)) {
    std::fprintf(stderr, "kvda-racksim: %s\nTry 'kvda-racksim --help'.\n", error.c_str());
    return 2;
  }
  if (opt.help) {
    std::fputs(kvda::sim::cli_usage("kvda-racksim").c_str(), stdout);
    return 0;
  }
  // The rack's threads inherit this mask, so the signals reach only the wait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  kvda::sim::Rack rack(opt.rack);
  std::mutex out_mu;
  if (!opt.quiet) {
    // The mutex keeps these lines apart from the final message below, and the flush pushes each
    // one out at once when stdout is a pipe or a file.
    rack.set_event_log([&out_mu](const std::string &line) {
      std::lock_guard<std::mutex> lock(out_mu);
      std::printf("kvda-racksim: %s\n", line.c_str());
      std::fflush(stdout);
    });
  }
  if (!rack.start(opt.address, &error)) {
    std::fprintf(stderr, "kvda-racksim: %s\n", error.c_str());
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(opt.duration_s));
  int got = 0;
  for (;;) {
    timespec wait{0, 100 * 1000 * 1000};
    if (opt.duration_s > 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      // Sleep just for the rest of the run: with 30 ms left, tv_nsec becomes 30,000,000.
      if (left < std::chrono::milliseconds(100)) {
        wait.tv_nsec =
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
      }
    }
    // A timeout returns -1, and so does an interruption; both go round the loop and check the
    // deadline again.
    const int sig = sigtimedwait(&stop_signals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) {
      got = sig;
      break;
    }
  }
  rack.stop();
  if (!opt.quiet) {
    std::lock_guard<std::mutex> lock(out_mu);
    std::printf("kvda-racksim: %s\n", got ? (got == SIGINT ? "SIGINT, stopped" : "SIGTERM, stopped")
                                          : "run time over, stopped");
  }
  return 0;
}
