// One acquisition from kvda_start to kvda_stop, read through the ring reader in blocks: waits
// for data with bounds (the first data, and data once it flows), looks at Python's signals every
// few milliseconds, and stops the rack before any failure or interrupt leaves it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kvda/reader.h"
#include "session.h"

namespace kvda::python {

class Acquisition {
 public:
  // Seconds from the start to the first data, and without new frames once data flows.
  static constexpr double kFirstDataTimeout = 5.0;
  static constexpr double kStallTimeout = 2.0;

  Acquisition(std::shared_ptr<Connection> connection, reader::ReaderOptions options);
  Acquisition(const Acquisition &) = delete;
  Acquisition &operator=(const Acquisition &) = delete;

  // The members below run with the library's lock held and the GIL released (LibraryCall).

  // Starts acquisition; throws LibraryError when the rack is busy or refuses.
  void start();
  // The next block, waiting for it; false when the stream has ended (its frame limit reached, or
  // stopped and drained). Throws LibraryError when the rack stops sending (after stopping it)
  // and py::error_already_set for a signal handler's exception (after stopping it).
  bool next(reader::Block *block);
  // Stops acquisition; the blocks still in the ring come from next(). Throws LibraryError when
  // the stop fails.
  void stop();

  // Stops acquisition if it still runs, ignoring failures: for the owner's way out.
  void end() noexcept;

  bool running() const { return state_ == State::running; }
  const reader::Reader &reader() const { return *reader_; }

 private:
  enum class State { idle, running, stopped, finished };
  using Clock = std::chrono::steady_clock;

  void require_open() const;
  int stop_quietly();  // the stop's result, <0 on failure
  void check_flow();
  void look_at_signals();

  std::shared_ptr<Connection> connection_;
  std::unique_ptr<reader::Reader> reader_;
  State state_ = State::idle;
  Clock::time_point last_data_, last_signal_check_;
  uint64_t published_ = 0;
};

}  // namespace kvda::python
