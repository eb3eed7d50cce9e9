// Connecting to the rack again after its stream stopped (kvda record and kvda serve with
// --reconnect): the library is closed, then opened again with the same settings after waits
// that grow from about a second to at most 30 s, within a total limit. The rack that answers
// must be the one that was recorded; Ctrl-C ends the wait at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kvda/reader.h"
#include "session.h"
#include "slot_settings.h"

namespace kvda::tool {

struct ReconnectPlan {
  std::string address;  // as the user gave it
  int ring_samples = 0;
  bool service = false;
  SlotSettings settings;
  int divisor = 0;
  double limit_s = 300;  // total time to keep trying
};

struct Reconnected {
  enum class Result { connected, interrupted, gave_up, other_rack };
  Result result = Result::gave_up;
  std::string message;  // why not connected
  reader::RackInfo rack;
  reader::Layout layout;
};

// Closes `session` and connects again, comparing the rack with `expected` (identification and
// every slot's module and serial) and the layout with `layout`. `session` holds the new
// connection when the result is `connected`, and nothing otherwise. `tick` is called every few
// milliseconds while it waits.
Reconnected reconnect(const ReconnectPlan &plan, const reader::RackInfo &expected,
                      const reader::Layout &layout, std::unique_ptr<Session> &session,
                      const std::function<void()> &tick = {});

// Why `now` is not the rack `before` was, or "" when it is the same (identification text, and
// the same module with the same serial in every slot).
std::string rack_difference(const reader::RackInfo &before, const reader::RackInfo &now);

}  // namespace kvda::tool
