// Slot settings, clock divisor and bridge balance through the library.
#include "controls.h"

#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kvda.h"
#include "library.h"

namespace kvda::python {
namespace {

// Changes the rack's settings by editing the shared kvdcfg table or calling the library, each time
// inside a LibraryCall and after require_settable() has ruled out a running acquisition.
// Python-side errors in the arguments are found before the table is written. The bridge balance
// runs on its own thread, and its results are read from the table in a second LibraryCall.
constexpr int kBridgeType = 85;

void require_settable(const Connection &c) {
  c.require_usable();
  if (c.acquiring) throw LibraryError("the rack's settings cannot change while acquisition runs");
}

// The library's balance, on a thread of its own so that the wait for it is bounded.
struct BalanceRun {
  // Guards done and result, which the balance thread writes together before it notifies.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int result = 0;
};

// Waits for the run; true when it ended in time. Signals are noted and raised afterwards, since
// the library's balance cannot be interrupted.
bool wait_for(BalanceRun &run, double timeout_s, std::optional<py::error_already_set> *raised) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  std::unique_lock<std::mutex> lock(run.mutex);
  while (!run.done) {
    // Tested only while done is false, so a run that finishes just before the deadline is noticed
    // still counts as ended.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The 10 ms limit brings the loop round to the deadline and the signals even when nobody
    // notifies.
    run.cv.wait_for(lock, std::chrono::milliseconds(10));
    // The first exception is kept; later signals are not looked at here until the wait is over.
    if (raised->has_value()) continue;
    // The lock is dropped while Python handlers run, so that the balance thread can store its
    // result meanwhile.
    lock.unlock();
    try {
      check_signals();
    } catch (py::error_already_set &e) {
      raised->emplace(std::move(e));
    }
    lock.lock();
  }
  return true;
}

struct ChannelBalance {
  int slot, channel, range, potentiometer;
  float offset;
};

std::vector<ChannelBalance> balance_results() {
  std::vector<ChannelBalance> out;
  for (int s = 0; s < 8; ++s) {
    const kvda_slot_t &r = kvdcfg[s];
    if (r.type != kBridgeType) continue;
    // The bound is max_channels and not num_channels, so inactive channels are reported too.
    for (int ch = 0; ch < 16 && ch < r.max_channels; ++ch) {
      const int range = r.channel[ch].range;
      // Pairs are channel-major: with 4 ranges, channel 3 at range 1 uses pair 3 * 4 + 1 = 13.
      // Without a calibration table the offset is given as 0.
      const float offset =
          r.calibration != nullptr ? r.calibration[ch * r.num_ranges + range].offset : 0.0f;
      out.push_back(ChannelBalance{s, ch, range, r.channel[ch].aux, offset});
    }
  }
  return out;
}

}  // namespace

void configure_slot(Connection &c, int slot, std::optional<int> channels,
                    std::optional<std::vector<int>> ranges) {
  if (slot < 0 || slot > 7) throw py::value_error("slot must be 0 to 7");
  // Keeps the count within the 32 channel entries and the uint8_t field. A count such as 3 passes
  // here and is left to kvda_update.
  if (channels && (*channels < 1 || *channels > 32)) {
    throw py::value_error("channels must be 1 to 32");
  }
  LibraryCall call;
  require_settable(c);
  kvda_slot_t &r = kvdcfg[slot];
  if (r.type == 0) throw LibraryError("slot " + std::to_string(slot) + " is empty");
  const int active = channels ? *channels : r.num_channels;
  if (ranges) {
    if (static_cast<int>(ranges->size()) != active) {
      throw py::value_error("give one range per active channel (" + std::to_string(active) +
                            "), or one for all");
    }
    // The whole list is checked before the first write, so one bad range leaves the slot record as
    // it was.
    for (int range : *ranges) {
      if (range < 0 || range >= r.num_ranges) {
        throw py::value_error("slot " + std::to_string(slot) + ": invalid range " +
                              std::to_string(range) + "; its ranges are 0 to " +
                              std::to_string(r.num_ranges - 1));
      }
    }
  }
  if (channels) r.num_channels = static_cast<uint8_t>(*channels);
  if (ranges) {
    for (int ch = 0; ch < active && ch < 32; ++ch)
      r.channel[ch].range = static_cast<uint8_t>((*ranges)[static_cast<size_t>(ch)]);
  }
  const int result = kvda_update(slot);
  if (result < 0) throw library_failure("slot " + std::to_string(slot) + ": refused", result);
}

int clock_divisor(Connection &c) {
  LibraryCall call;
  c.require_usable();
  double base = 0;
  int lo = 0, hi = 0;
  return kvda_get_clock(&base, &lo, &hi);
}

void set_clock_divisor(Connection &c, int divisor) {
  LibraryCall call;
  require_settable(c);
  double base = 0;
  int lo = 0, hi = 0;
  // Read beforehand so that the error text below can name the limits.
  kvda_get_clock(&base, &lo, &hi);
  // The library takes the low 16 bits of what it is given; anything beyond is refused here.
  const int result = divisor < 1 || divisor > 0xFFFF ? lo : kvda_set_clock_divisor(divisor);
  if (result < 0) throw library_failure("cannot set the clock divisor", result);
  // A negative result is a library failure, a positive one means outside the limits, and 0 means
  // accepted.
  if (result > 0) {
    throw py::value_error("clock divisor " + std::to_string(divisor) +
                          " is outside the rack's limits " + std::to_string(lo) + " to " +
                          std::to_string(hi));
  }
}

py::list balance(Connection &c, bool write_eeprom, double timeout_s) {
  // Declared outside the LibraryCall block so that a handler's exception is thrown only after that
  // call has ended.
  std::optional<py::error_already_set> raised;
  {
    LibraryCall call;
    require_settable(c);
    // Shared with the detached thread, which may outlive this function after a timeout and still
    // needs somewhere to store its result.
    auto run = std::make_shared<BalanceRun>();
    c.balancing = true;  // signal handlers run while it waits; they must not use the library
    std::thread([run] {
      const int result = kvda85_autobalance();
      std::lock_guard<std::mutex> lock(run->mutex);
      run->result = result;
      run->done = true;
      run->cv.notify_all();
    }).detach();
    const bool ended = wait_for(*run, timeout_s, &raised);
    c.balancing = false;
    if (!ended) {
      // The thread may still be inside the library at this point, so the connection is given up
      // and not used again.
      c.lost = true;
      throw LibraryError("the bridge balance gave no result within " +
                         std::to_string(static_cast<int>(timeout_s)) + " s");
    }
    if (run->result < 0) throw library_failure("the bridge balance failed", run->result);
  }
  // Thrown before the second pass, so an interrupted balance returns no results and writes no
  // EEPROM.
  if (raised) throw std::move(*raised);
  std::vector<ChannelBalance> results;
  {
    LibraryCall call;
    results = balance_results();
    // Slots are written in order and the first failure ends the loop, leaving earlier slots
    // already written.
    for (int s = 0; s < 8 && write_eeprom; ++s) {
      if (kvdcfg[s].type != kBridgeType) continue;
      const int result = kvda_write_eeprom(s);
      if (result < 0) {
        throw library_failure("slot " + std::to_string(s) + ": writing the EEPROM failed", result);
      }
    }
  }
  py::list out;
  for (const ChannelBalance &b : results)
    out.append(py::make_tuple(b.slot, b.channel, b.range, b.potentiometer, b.offset));
  return out;
}

}  // namespace kvda::python
