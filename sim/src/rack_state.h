// The rack controller's state shared by the control server, the streamer and the tests:
// register blocks, EEPROM memories, the request log, faults and the stream destination. It
// carries out control requests and hands the streamer consistent snapshots of what to send.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kvda/sim/rack.h"
#include "signals.h"
#include "slot_decode.h"

namespace kvda::sim {

// Everything the streamer needs, copied at once.
struct StreamPlan {
  int version = 3;
  bool realtime = true;
  int v2_frames = 32;
  bool run = false;
  int divisor = 48;
  uint16_t decimated = 0;
  uint16_t mask = 0;
  uint64_t start_epoch = 0;  // grows with every run-bit transition from clear to set
  bool have_dest = false;
  sockaddr_in dest{};
  Faults faults;
  std::array<SlotPlan, 8> slots{};
};

struct Reply {
  uint32_t status = 0;
  std::vector<uint8_t> payload;
  bool close_connection = false;  // Faults::close_at_request: no reply, the connection ends
};

// How the reply of one command travels, from the faults in force.
struct ReplyTransport {
  bool no_reply = false;
  int delay_ms = 0;
  long cut_after = -1;  // payload bytes sent before the connection is closed; -1 none
  size_t oversize = 0;
};

class RackState {
 public:
  explicit RackState(RackConfig cfg);

  const RackConfig &config() const { return cfg_; }

  // Control side (control server thread).
  Reply execute(const Request &req);
  ReplyTransport transport(uint32_t command) const;
  void on_connection(const sockaddr_in &peer);
  void on_disconnect();

  // Stream side.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  void snapshot(StreamPlan *plan) const;
  void set_change_hook(std::function<void()> hook);  // called after every change

  // Observability and run-time control.
  std::vector<Request> requests() const;
  void clear_requests();
  std::array<uint16_t, 32> register_block(int block) const;
  std::vector<uint8_t> eeprom(int slot) const;
  uint16_t stream_port() const;
  std::string stream_host() const;
  uint64_t connections() const;
  uint16_t stream_mask() const;
  Faults faults() const;
  void edit_faults(const std::function<void(Faults &)> &edit);
  void set_signal(int slot, int channel, const Signal &s);
  void set_balance_point(int slot, int channel, int value);

  void set_event_log(std::function<void(const std::string &)> log);
  void event(const std::string &line) const;

 private:
  Reply read(uint32_t target, int32_t length);
  Reply write(uint32_t command, const std::vector<uint8_t> &payload);
  Reply write_registers(const std::vector<uint8_t> &payload);
  Reply write_eeprom(int slot, uint32_t command, const std::vector<uint8_t> &payload,
                     std::vector<std::string> *events);
  int divisor_locked() const;
  uint16_t mask_locked() const;
  void changed();

  RackConfig cfg_;
  mutable std::mutex mu_;
  std::array<std::array<uint16_t, 32>, 16> blocks_{};
  std::array<std::vector<uint8_t>, 8> eeprom_;
  std::array<std::vector<float>, 8> pairs_;  // true calibration
  std::array<ChannelSetup, 8> setup_;
  std::array<size_t, 8> write_cursor_{};
  uint32_t last_command_ = 0xFFFFFFFFu;
  std::vector<Request> log_;
  Faults faults_;
  bool have_dest_ = false;
  in_addr dest_host_{};
  uint16_t dest_port_ = kControlPort;
  bool have_config_mask_ = false;
  uint16_t config_mask_ = 0;
  uint64_t start_epoch_ = 0;
  uint64_t connections_ = 0;
  uint64_t requests_received_ = 0;  // numbering of Faults::close_at_request
  std::atomic<uint64_t> generation_{1};
  std::function<void()> change_hook_;
  mutable std::mutex log_mu_;
  std::function<void(const std::string &)> event_log_;
};

}  // namespace kvda::sim
