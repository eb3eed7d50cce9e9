// The acquisition loop behind rack.read and rack.stream.
#include "acquisition.h"

#include <cstdio>
#include <thread>

#include "kvda.h"
#include "library.h"

namespace kvda::python {
namespace {

// Runs one acquisition as a one-way state machine from idle through running and stopped to
// finished. start() readies the reader and starts the rack, next() polls for blocks while running
// and drains the ring once stopped, and the calls to kvda_stop go through stop_quietly(). The
// acquiring flag on the shared Connection keeps a second acquisition out while this one runs.
constexpr auto kPoll = std::chrono::milliseconds(2);
constexpr auto kSignalEvery = std::chrono::milliseconds(5);

double seconds_between(std::chrono::steady_clock::time_point a,
                       std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

Acquisition::Acquisition(std::shared_ptr<Connection> connection, reader::ReaderOptions options)
    : connection_(std::move(connection)) {
  try {
    reader_ = std::make_unique<reader::Reader>(
        connection_->layout(),
        reader::RingAccess::library(connection_->ring,
                                    static_cast<uint32_t>(connection_->ring_samples)),
        options);
  } catch (const reader::Error &e) {
    throw LibraryError(e.what());
  }
}

// Blocks still in the ring are given up: in the finished state next() returns false without
// draining.
void Acquisition::end() noexcept {
  stop_quietly();
  state_ = State::finished;
}

void Acquisition::require_open() const {
  connection_->require_usable();
}

void Acquisition::start() {
  require_open();
  if (state_ != State::idle) throw LibraryError("this acquisition has already run");
  if (connection_->acquiring) {
    throw LibraryError("acquisition is already running: one stream or read at a time");
  }
  reader_->begin();
  const int result = kvda_start();
  if (result < 0) throw library_failure("cannot start acquisition", result);
  // Set only after kvda_start succeeded, so a refused start leaves the state idle and the
  // connection free for another try.
  connection_->acquiring = true;
  state_ = State::running;
  last_data_ = last_signal_check_ = Clock::now();
}

// State and flag change before kvda_stop is called, so a repeated call returns 0 and a failed stop
// is not tried twice.
int Acquisition::stop_quietly() {
  if (state_ != State::running) return 0;
  state_ = State::stopped;
  connection_->acquiring = false;
  if (!connection_->open) return 0;  // kvda_close stopped it
  return kvda_stop();
}

void Acquisition::stop() {
  const int result = stop_quietly();
  if (result < 0) throw library_failure("cannot stop acquisition", result);
}

// Throws (after stopping the rack) when no frame came for too long.
void Acquisition::check_flow() {
  const Clock::time_point now = Clock::now();
  // A changed frame count is enough to restart the timer, even when the reader has no block to
  // give yet.
  if (reader_->frames_published() != published_) {
    published_ = reader_->frames_published();
    last_data_ = now;
    return;
  }
  const double quiet = seconds_between(last_data_, now);
  // After 2.5 s of quiet a stream that has started is ended, while one still waiting for its first
  // data has until 5 s.
  if (quiet <= (reader_->started() ? kStallTimeout : kFirstDataTimeout)) return;
  char reason[96];
  std::snprintf(reason, sizeof reason, "no data from the rack for %.1f s", quiet);
  const int result = stop_quietly();
  if (result < 0) throw library_failure(std::string(reason) + "; cannot stop acquisition", result);
  throw LibraryError(reason);
}

void Acquisition::look_at_signals() {
  const Clock::time_point now = Clock::now();
  // With sleeps of 2 ms between polls, about every third idle pass gets beyond this line.
  if (now - last_signal_check_ < kSignalEvery) return;
  last_signal_check_ = now;
  try {
    check_signals();
  } catch (...) {
    stop_quietly();  // the rack is left stopped whatever the handler raised
    throw;
  }
}

bool Acquisition::next(reader::Block *block) {
  for (;;) {
    switch (state_) {
      case State::idle:
        throw LibraryError("the acquisition has not been started");
      case State::finished:
        return false;
      case State::stopped:
        if (connection_->open && reader_->drain(block)) return true;
        state_ = State::finished;
        return false;
      case State::running:
        break;
    }
    if (!connection_->open) {
      state_ = State::finished;
      connection_->acquiring = false;
      throw LibraryError("the rack was closed during acquisition");
    }
    look_at_signals();
    // A signal handler may have stopped this acquisition or closed the rack.
    if (state_ != State::running || !connection_->open) continue;
    if (reader_->next(block)) return true;
    // stop() moves the state to stopped, so the next pass takes the drain branch and the blocks
    // still in the ring are delivered before the end.
    if (reader_->done()) {
      stop();
      continue;
    }
    check_flow();
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace kvda::python
