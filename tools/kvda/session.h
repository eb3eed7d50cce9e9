// One connection to the rack through the library: kvda_init on construction, kvda_close on
// destruction, so every way out of a command (including exceptions) closes the rack properly.
// The connection attempt runs on a thread of its own, so that Ctrl-C ends a slow one at once.
#pragma once

#include <cstdint>
#include <string>

#include "kvda/rack_info.h"

namespace kvda::tool {

class Session {
 public:
  static constexpr int kMinRing = 1 << 20;  // the smallest ring the library accepts

  // Connects to the rack at `address` (dotted IPv4 or a host name) with a ring of
  // `ring_samples` entries; `service` asks for the raw service capture. Throws Failure with the
  // library's message and what the tool can tell about it, or Interrupted on Ctrl-C.
  Session(const std::string &address, int ring_samples, bool service = false);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  uint32_t *ring() const { return ring_; }
  int ring_samples() const { return ring_samples_; }
  const std::string &address() const { return address_; }  // dotted IPv4
  const std::string &name() const { return name_; }        // as the user gave it
  // What kvda_init left in the message buffer: the identification line and one line per slot.
  const std::string &inventory() const { return inventory_; }
  // Frames arrived while the connection opened: the rack was streaming, to another client or
  // left running. kvda_init has stopped it; that client's acquisition is over.
  bool was_streaming() const { return was_streaming_; }

 private:
  std::string name_;
  std::string address_;
  int ring_samples_;
  uint32_t *ring_ = nullptr;
  std::string inventory_;
  bool was_streaming_ = false;
};

using reader::RackInfo;
using reader::RangeLimits;
using reader::SlotInfo;

// The rack as the open session describes it: the library's table, clock and inventory.
RackInfo read_rack_info(const Session &session);

// When the rack was streaming as the session connected, a note on standard error that says so
// ("kvda info: note: the rack was streaming ..."); `command` is "kvda info" and so on.
void note_streaming(const Session &session, const char *command);

// A ring length given by the user: a power of two of at least kMinRing. Throws UsageError.
int checked_ring_samples(long long samples);

}  // namespace kvda::tool
