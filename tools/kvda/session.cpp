// Opening and closing the rack connection for a command. kvda_init runs on a worker thread
// while the command's thread watches for Ctrl-C: an attempt the library is still waiting in
// cannot be cut short, so on a signal the command leaves with the process (see Interrupted).
#include "session.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "address.h"
#include "errors.h"
#include "init_failure.h"
#include "interrupt.h"
#include "kvda.h"

namespace kvda::tool {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSignalPoll = std::chrono::milliseconds(20);

// Shared by the command's thread and the worker, which may outlive the wait on a signal.
struct Attempt {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string address;  // dotted, once looked up
  std::string lookup_error;
  uint32_t *ring = nullptr;
  double seconds = 0;
};

void connect(Attempt &a, const std::string &name, int ring_samples, bool service) {
  std::string address, error;
  uint32_t *ring = nullptr;
  double seconds = 0;
  try {
    address = resolve_ipv4(name);
  } catch (const Failure &e) {
    error = e.what();
  }
  if (error.empty()) {
    const std::string target = service ? "raw:" + address : address;
    const Clock::time_point start = Clock::now();
    watch_calibration_images();
    ring = kvda_init(ring_samples, target.c_str());
    stop_watching_calibration_images();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::lock_guard<std::mutex> lock(a.mu);
  a.address = address;
  a.lookup_error = error;
  a.ring = ring;
  a.seconds = seconds;
  a.done = true;
  a.cv.notify_all();
}

}  // namespace

Session::Session(const std::string &address, int ring_samples, bool service)
    : name_(address), ring_samples_(ring_samples) {
  InterruptGuard guard;
  auto attempt = std::make_shared<Attempt>();
  std::thread worker([attempt, address, ring_samples, service] {
    connect(*attempt, address, ring_samples, service);
  });
  {
    std::unique_lock<std::mutex> lock(attempt->mu);
    while (!attempt->done) {
      if (InterruptGuard::signal() != 0) {
        lock.unlock();
        worker.detach();  // still inside the library: the process ends around it
        throw Interrupted{InterruptGuard::signal()};
      }
      attempt->cv.wait_for(lock, kSignalPoll);
    }
  }
  worker.join();
  if (!attempt->lookup_error.empty()) throw Failure(attempt->lookup_error);
  address_ = attempt->address;
  ring_ = attempt->ring;
  if (ring_ == nullptr) {
    const std::string why =
        explain_init_failure(InitAttempt{name_, library_message(), attempt->seconds});
    kvda_close();  // releases what the failed attempt left open
    throw Failure(why);
  }
  inventory_ = library_message();
  was_streaming_ = kvda_get_frame_count() != 0;
  if (InterruptGuard::signal() != 0) {
    kvda_close();
    throw Interrupted{InterruptGuard::signal()};
  }
}

Session::~Session() {
  kvda_close();
}

RackInfo read_rack_info(const Session &session) {
  return reader::read_rack_info(session.address(), session.inventory());
}

void note_streaming(const Session &session, const char *command) {
  if (!session.was_streaming()) return;
  std::fprintf(stderr,
               "%s: note: the rack was streaming when this connection opened: another client was "
               "probably acquiring from it (or one was left running). The rack serves one "
               "control connection at a time, so that client has lost it, and its acquisition "
               "is now stopped.\n",
               command);
}

int checked_ring_samples(long long samples) {
  if (samples < Session::kMinRing || samples > (1ll << 30) || (samples & (samples - 1)) != 0) {
    throw UsageError("--ring wants a power of two from 1048576 to 1073741824, not " +
                     std::to_string(samples));
  }
  return static_cast<int>(samples);
}

}  // namespace kvda::tool
