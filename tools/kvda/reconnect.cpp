// The backoff between connection attempts, and the check that the rack is the same one.
#include "reconnect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "errors.h"
#include "interrupt.h"
#include "record_plan.h"

namespace kvda::tool {
namespace {

using Clock = std::chrono::steady_clock;

// reconnect() doubles its wait from this value and caps it at kLongestWait, so the waits run 1, 2,
// 4, 8, 16, 30, 30 seconds and so on.
constexpr double kFirstWait = 1.0;
constexpr double kLongestWait = 30.0;
// Bounds how long a signal can go unnoticed during a wait, and spaces the calls of `tick`.
constexpr auto kSignalPoll = std::chrono::milliseconds(20);

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Sleeps `seconds`; false when a signal came first.
bool wait(double seconds, const std::function<void()> &tick) {
  // A duration in floating-point seconds does not convert implicitly to the clock's integer ticks,
  // hence the explicit cast.
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (InterruptGuard::signal() != 0) return false;
    if (tick) tick();
    // The last sleep is cut to the time left, so the wait does not overrun by a whole poll. If
    // `tick` ran past `end`, the difference is negative and the sleep returns at once.
    std::this_thread::sleep_for(std::min<Clock::duration>(kSignalPoll, end - Clock::now()));
  }
  // Catches a signal that came during the last sleep, or before a wait so short that the loop
  // never ran.
  return InterruptGuard::signal() == 0;
}

// Without a newline find() gives npos, and substr() then returns the whole text.
std::string first_line(const std::string &text) {
  return text.substr(0, text.find('\n'));
}

std::string slot_text(const reader::SlotInfo &s) {
  if (!s.present) return "no module";
  return s.model + " serial " + s.serial;
}

// Returns the first difference found, or "" when the layouts match. The slot counts are compared
// before the loop, so its index is valid in both layouts.
std::string layout_difference(const reader::Layout &a, const reader::Layout &b) {
  if (a.kind != b.kind || a.frame_rate != b.frame_rate || a.slots.size() != b.slots.size()) {
    return "its stream differs (frame rate or slots)";
  }
  for (size_t i = 0; i < a.slots.size(); ++i) {
    if (a.slots[i].slot != b.slots[i].slot || a.slots[i].channels != b.slots[i].channels ||
        a.slots[i].decimated != b.slots[i].decimated) {
      return "slot " + std::to_string(a.slots[i].slot) + " streams differently";
    }
  }
  return "";
}

}  // namespace

std::string rack_difference(const reader::RackInfo &before, const reader::RackInfo &now) {
  if (before.identification != now.identification) {
    return "it identifies as \"" + now.identification + "\", not \"" + before.identification + "\"";
  }
  // Slots are compared by position, and the first that differs ends the search. A module swapped
  // for another of the same model still shows up, through its serial.
  for (size_t s = 0; s < before.slots.size(); ++s) {
    const reader::SlotInfo &a = before.slots[s], &b = now.slots[s];
    if (a.present != b.present || a.type != b.type || a.variant != b.variant ||
        a.serial != b.serial) {
      return "slot " + std::to_string(s) + " holds " + slot_text(b) + ", not " + slot_text(a);
    }
  }
  return "";
}

Reconnected reconnect(const ReconnectPlan &plan, const reader::RackInfo &expected,
                      const reader::Layout &layout, std::unique_ptr<Session> &session,
                      const std::function<void()> &tick) {
  // Emptied before anything else, so each return except `connected` leaves the caller a null
  // session. acquire() in record.cpp relies on that to skip stopping a rack it no longer holds.
  session.reset();  // closes the library
  Reconnected r;
  const Clock::time_point start = Clock::now();
  double next_wait = kFirstWait;
  // Stays in the final message when the limit leaves no room for a first attempt, as with limit_s
  // = 0.
  std::string last_error = "no attempt";
  for (int attempt = 1;; ++attempt) {
    const double left = plan.limit_s - seconds_since(start);
    if (left <= 0) break;
    // The last wait is cut to the time left, so one more attempt is made close to the limit. With
    // 300 s and attempts that fail instantly, the waits add up to 271 s, and the next lasts 29 s
    // instead of 30. The limit is not checked during an attempt, so a slow one can end after it.
    if (!wait(std::min(next_wait, left), tick)) {
      r.result = Reconnected::Result::interrupted;
      return r;
    }
    next_wait = std::min(next_wait * 2, kLongestWait);
    try {
      auto s = std::make_unique<Session>(plan.address, plan.ring_samples, plan.service);
      // Applied before the rack and layout are read, so that the layout compared below is the one
      // under the recording's own settings.
      apply_settings(plan.settings.counts, plan.settings.ranges, plan.divisor);
      r.rack = read_rack_info(*s);
      std::string differs = rack_difference(expected, r.rack);
      if (differs.empty()) {
        r.layout = recording_layout(r.rack, static_cast<uint32_t>(s->ring_samples()));
        differs = layout_difference(layout, r.layout);
      }
      // A different rack ends the loop at once; waiting longer is only for attempts that fail.
      if (!differs.empty()) {
        r.result = Reconnected::Result::other_rack;
        r.message = "the rack at " + plan.address + " came back as another rack: " + differs +
                    "; stopped rather than mix its data with the recording's";
        return r;  // s closes the library
      }
      // Handed over only after both comparisons passed, so the caller never sees a session on an
      // unverified rack.
      session = std::move(s);
      r.result = Reconnected::Result::connected;
      std::fprintf(stderr, "kvda: connected to the rack at %s again (attempt %d, after %.1f s)\n",
                   plan.address.c_str(), attempt, seconds_since(start));
      return r;
    } catch (const Interrupted &) {
      r.result = Reconnected::Result::interrupted;
      return r;
    } catch (const Failure &e) {
      // Only a Failure leads to another attempt. Unwinding has already destroyed `s` here, so a
      // failed attempt's session is closed before the next one opens.
      last_error = e.what();
      std::fprintf(stderr, "kvda: reconnect attempt %d failed: %s\n", attempt,
                   first_line(last_error).c_str());
    }
  }
  r.result = Reconnected::Result::gave_up;
  char text[96];
  std::snprintf(text, sizeof text,
                "could not connect to the rack again within %.0f s: ", plan.limit_s);
  r.message = text + last_error;
  return r;
}

}  // namespace kvda::tool
