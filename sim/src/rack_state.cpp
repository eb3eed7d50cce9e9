// Carries out the control requests on the simulated controller: identification, EEPROM reads
// and write-backs, register writes (slot blocks, command block 8, classes block 9), the
// port-change and rack-configuration commands, with the injected failures in force.
#include "rack_state.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "eeprom_image.h"

namespace kvda::sim {
namespace {

// Holds the rack's state behind mu_ and answers each control request from it. execute() logs the
// request, applies injected failures, then picks a read, a write or a command by bits 16 to 18.
// Register writes are decoded into setup_, and snapshot() later copies the settings and the stream
// destination into a StreamPlan under one lock. Changes that matter to the stream end in
// changed(), which raises generation_ and calls the hook. Events and the hook run after mu_ is
// released, so those callbacks may query the state.
constexpr size_t kMaxLoggedRequests = 100000;
constexpr uint32_t kWriteBit = 0x10000;
constexpr uint32_t kPortBit = 0x20000;
constexpr uint32_t kConfigBit = 0x40000;
constexpr uint32_t kControllerAddress = 66;
constexpr uint32_t kEepromAddress = 96;
constexpr size_t kEepromHeaderSize = 16;

// The code fills the upper 16 bits, so a negative one makes the whole word negative as int32_t,
// which is how the control server tells failure from success: -2 becomes 0xFFFE0000.
uint32_t failure(int16_t code) {
  return static_cast<uint32_t>(static_cast<uint16_t>(code)) << 16;
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

}  // namespace

RackState::RackState(RackConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.id_text.empty()) {
    cfg_.id_text = "RT_RACK_v" + std::to_string(cfg_.version) + ". kvda-racksim";
  }
  if (cfg_.v2_frames_per_datagram < 1) cfg_.v2_frames_per_datagram = 1;
  if (cfg_.v2_frames_per_datagram > 76) cfg_.v2_frames_per_datagram = 76;
  faults_ = cfg_.faults;
  // The pairs come first because the EEPROM memory is built from them. The file loaded afterwards
  // overwrites eeprom_ only, so pairs_ stays what the hardware really has.
  for (int s = 0; s < 8; ++s) {
    const SlotConfig &sc = cfg_.slots[s];
    pairs_[s] = true_calibration(sc);
    eeprom_[s] = make_eeprom(sc, pairs_[s]);
    setup_[s] = default_setup(hardware_model(sc));
  }
  if (!cfg_.eeprom_file.empty()) {
    std::string error;
    if (!load_eeprom_file(cfg_.eeprom_file, &eeprom_, &error)) event("eeprom file: " + error);
  }
}

void RackState::changed() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(log_mu_);
    // Copied so that it runs without log_mu_; a hook that logs through event() would otherwise
    // lock the same mutex twice.
    hook = change_hook_;
  }
  if (hook) hook();
}

void RackState::set_change_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(log_mu_);
  change_hook_ = std::move(hook);
}

void RackState::set_event_log(std::function<void(const std::string &)> log) {
  std::lock_guard<std::mutex> lock(log_mu_);
  event_log_ = std::move(log);
}

// The log function runs with log_mu_ held, which keeps calls from different threads apart, so it
// must not itself call event() or set_event_log().
void RackState::event(const std::string &line) const {
  std::lock_guard<std::mutex> lock(log_mu_);
  if (event_log_) event_log_(line);
}

Reply RackState::execute(const Request &req) {
  std::vector<std::string> events;
  bool change = false;
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Dropping 1000 entries at a time avoids shifting the whole log on every request once it is
    // full.
    if (log_.size() >= kMaxLoggedRequests) log_.erase(log_.begin(), log_.begin() + 1000);
    log_.push_back(req);
    // The counter goes on across connections and clear_requests(). A request closed here is logged
    // but not carried out.
    if (faults_.close_at_request.count(requests_received_++) != 0) {
      reply.close_connection = true;
      return reply;
    }
    const uint32_t previous = last_command_;
    last_command_ = req.command;
    const uint32_t cmd = req.command;
    auto word = faults_.status_word.find(cmd);
    auto code = faults_.status_code.find(cmd);
    // An injected status replaces the request's execution as well as its answer: a register write
    // hit by one changes nothing. A full word wins over a code.
    if (word != faults_.status_word.end()) {
      reply.status = word->second;
    } else if (code != faults_.status_code.end()) {
      reply.status = failure(code->second);
    } else if ((cmd >> 19) != 0) {
      reply.status = failure(kStatusBadRequest);
    } else {
      const uint32_t target = cmd & 0xFFFF;
      switch (cmd & 0x70000) {
        case 0:
          reply = read(target, req.length);
          break;
        case kWriteBit:
          if (req.length < 0 || static_cast<size_t>(req.length) != req.payload.size()) {
            reply.status = failure(kStatusBadRequest);
          } else if (target >= kEepromAddress && target < kEepromAddress + 8) {
            // A write-back starts at offset 0 with the first chunk after any other request.
            const int slot = static_cast<int>(target - kEepromAddress);
            // Two equal commands in a row continue the write: chunks of 64 bytes land at 0 and 64.
            // A read in between, or a new connection, starts again at 0.
            if (previous != cmd) write_cursor_[slot] = 0;
            reply = write_eeprom(slot, cmd, req.payload, &events);
          } else {
            reply = write(cmd, req.payload);
          }
          change = true;
          break;
        case kWriteBit | kPortBit:
          if (target == 0) {
            reply.status = failure(kStatusBadRequest);
          } else {
            dest_port_ = static_cast<uint16_t>(target);
            events.push_back("stream port changed to " + std::to_string(target));
            change = true;
          }
          break;
        case kWriteBit | kConfigBit:
          if (cfg_.version < 3 || faults_.refuse_rack_config) {
            reply.status = failure(kStatusUnsupported);
          } else {
            have_config_mask_ = true;
            config_mask_ = static_cast<uint16_t>(target & 0xFF);
            events.push_back("rack configuration: module mask " + hex(config_mask_));
            change = true;
          }
          break;
        default:
          reply.status = failure(kStatusBadRequest);
      }
    }
  }
  for (const std::string &e : events)
    event(e);
  if (change) changed();
  return reply;
}

Reply RackState::read(uint32_t target, int32_t length) {
  Reply reply;
  if (length < 0) {
    reply.status = failure(kStatusBadRequest);
    return reply;
  }
  const size_t asked = static_cast<size_t>(length);
  if (target == kControllerAddress) {
    std::string text = cfg_.id_text;
    if (faults_.id_no_nul) {
      // The text is padded to the length asked for, so the reply holds no terminating zero;
      // without the fault the zero is there unless the requested length cuts it off.
      while (text.size() < asked)
        text.push_back('x');
      reply.payload.assign(text.begin(), text.begin() + static_cast<long>(asked));
    } else {
      reply.payload.assign(text.begin(), text.end());
      reply.payload.push_back(0);
      if (reply.payload.size() > asked) reply.payload.resize(asked);
    }
    return reply;
  }
  if (target >= kEepromAddress && target < kEepromAddress + 8) {
    const int slot = static_cast<int>(target - kEepromAddress);
    const SlotConfig &sc = cfg_.slots[slot];
    if (sc.kind == SlotKind::absent || eeprom_[slot].empty()) {
      reply.status = failure(kStatusNoDevice);
    } else if (sc.unreadable || faults_.eeprom_read_fail[slot] ||
               (faults_.image_read_fail[slot] && asked > kEepromHeaderSize)) {
      // image_read_fail strikes only above 16 bytes, so the header can still be read while the
      // full memory cannot.
      reply.status = failure(kStatusIoError);
    } else {
      const std::vector<uint8_t> &mem = eeprom_[slot];
      reply.payload.assign(mem.begin(),
                           mem.begin() + static_cast<long>(std::min(asked, mem.size())));
    }
    return reply;
  }
  reply.status = failure(kStatusNoDevice);
  return reply;
}

Reply RackState::write(uint32_t command, const std::vector<uint8_t> &payload) {
  if ((command & 0xFFFF) == kControllerAddress) return write_registers(payload);
  Reply reply;
  reply.status = failure(kStatusNoDevice);
  return reply;
}

// The payload is a block number followed by words with the high byte first: {8, 0x80, 0x30} sets
// word 0 of block 8 to 0x8030, the run bit plus divisor 48. A write may hold fewer than 32 words
// and leaves the others as they were; an incomplete last word is ignored.
Reply RackState::write_registers(const std::vector<uint8_t> &payload) {
  Reply reply;
  if (payload.empty() || payload[0] > 15 || (payload.size() - 1) / 2 > 32) {
    reply.status = failure(kStatusBadRequest);
    return reply;
  }
  const int block = payload[0];
  const size_t words = (payload.size() - 1) / 2;
  // Read before the loop overwrites the block, so that only a change from stopped to running
  // counts as a new start.
  const bool was_running = (blocks_[8][0] & 0x8000) != 0;
  for (size_t i = 0; i < words; ++i) {
    blocks_[block][i] = static_cast<uint16_t>(payload[1 + 2 * i] << 8 | payload[2 + 2 * i]);
  }
  if (block < 8 && words > 0 && cfg_.slots[block].kind != SlotKind::absent) {
    decode_slot_block(hardware_model(cfg_.slots[block]), blocks_[block], &setup_[block]);
  }
  if (block == 8 && words > 0 && (blocks_[8][0] & 0x8000) && !was_running) {
    ++start_epoch_;  // the streamer logs the start itself
  }
  return reply;
}

Reply RackState::write_eeprom(int slot, uint32_t, const std::vector<uint8_t> &payload,
                              std::vector<std::string> *events) {
  Reply reply;
  std::vector<uint8_t> &mem = eeprom_[slot];
  if (cfg_.slots[slot].kind == SlotKind::absent || mem.empty()) {
    reply.status = failure(kStatusNoDevice);
    return reply;
  }
  size_t &cursor = write_cursor_[slot];
  if (cursor + payload.size() > mem.size()) {
    reply.status = failure(kStatusBadRequest);
    return reply;
  }
  std::copy(payload.begin(), payload.end(), mem.begin() + static_cast<long>(cursor));
  cursor += payload.size();
  if (!cfg_.eeprom_file.empty()) {
    std::string error;
    // A failed save is reported as an event; the write itself still succeeds in memory.
    if (!save_eeprom_file(cfg_.eeprom_file, eeprom_, &error)) events->push_back(error);
  }
  return reply;
}

ReplyTransport RackState::transport(uint32_t command) const {
  std::lock_guard<std::mutex> lock(mu_);
  ReplyTransport t;
  t.no_reply = faults_.no_reply.count(command) != 0;
  auto d = faults_.delay_reply_ms.find(command);
  if (d != faults_.delay_reply_ms.end()) t.delay_ms = std::max(0, d->second);
  auto c = faults_.cut_reply_after.find(command);
  if (c != faults_.cut_reply_after.end()) t.cut_after = static_cast<long>(c->second);
  auto o = faults_.oversize_reply.find(command);
  if (o != faults_.oversize_reply.end()) t.oversize = o->second;
  return t;
}

void RackState::on_connection(const sockaddr_in &peer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    have_dest_ = true;
    dest_host_ = peer.sin_addr;
    dest_port_ = kControlPort;  // a new connection streams to 3666 until told otherwise
    // This value is no EEPROM write command, so the first chunk on the new connection starts at
    // offset 0.
    last_command_ = 0xFFFFFFFFu;
    ++connections_;
  }
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  event(std::string("control connection from ") + ip + ":" + std::to_string(ntohs(peer.sin_port)));
  changed();
}

void RackState::on_disconnect() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_command_ = 0xFFFFFFFFu;
  }
  event("control connection closed");
}

// Needs mu_ held. The low 15 bits hold the divisor; 0 selects a default by version (384, 192 or
// 48), and values that are too small are raised, so 20 gives 48.
int RackState::divisor_locked() const {
  int d = blocks_[8][0] & 0x7FFF;
  if (d == 0) d = cfg_.version <= 1 ? 384 : cfg_.version == 2 ? 192 : 48;
  return d < 48 ? 48 : d;  // the controller's fastest clock
}

// Needs mu_ held. The stream_mask fault wins outright, even over absent slots. Otherwise a nonzero
// configured mask is cut to the present slots: with slots 0 to 3 fitted, 0x15 gives 0x05. A
// configured mask of 0 counts as none and selects every present slot.
uint16_t RackState::mask_locked() const {
  if (faults_.stream_mask >= 0) return static_cast<uint16_t>(faults_.stream_mask & 0xFF);
  uint16_t present = 0;
  for (int s = 0; s < 8; ++s) {
    if (cfg_.slots[s].kind != SlotKind::absent) present = static_cast<uint16_t>(present | 1u << s);
  }
  if (have_config_mask_ && config_mask_ != 0) return static_cast<uint16_t>(config_mask_ & present);
  return present;
}

void RackState::snapshot(StreamPlan *plan) const {
  // One lock covers the whole copy, so the plan does not mix settings from before and after a
  // request. The _locked helpers are used because locking mu_ again here would deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  plan->version = cfg_.version;
  plan->realtime = cfg_.realtime;
  plan->v2_frames = cfg_.v2_frames_per_datagram;
  plan->run = (blocks_[8][0] & 0x8000) != 0;
  plan->divisor = divisor_locked();
  plan->decimated = static_cast<uint16_t>(blocks_[8][2] & 0xFF);
  plan->mask = mask_locked();
  plan->start_epoch = start_epoch_;
  plan->have_dest = have_dest_;
  plan->dest = sockaddr_in{};
  plan->dest.sin_family = AF_INET;
  plan->dest.sin_addr = dest_host_;
  plan->dest.sin_port = htons(dest_port_);
  plan->faults = faults_;
  for (int s = 0; s < 8; ++s) {
    plan->slots[s] = make_slot_plan(s, cfg_.slots[s], pairs_[s], setup_[s]);
  }
}

std::vector<Request> RackState::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

void RackState::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

std::array<uint16_t, 32> RackState::register_block(int block) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An unknown block number gives 32 zeros.
  if (block < 0 || block > 15) return {};
  return blocks_[block];
}

std::vector<uint8_t> RackState::eeprom(int slot) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (slot < 0 || slot > 7) return {};
  return eeprom_[slot];
}

uint16_t RackState::stream_port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dest_port_;
}

std::string RackState::stream_host() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!have_dest_) return "";
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &dest_host_, ip, sizeof ip);
  return ip;
}

uint64_t RackState::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

uint16_t RackState::stream_mask() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mask_locked();
}

Faults RackState::faults() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_;
}

// edit runs with mu_ held, so it must not call back into methods that take the lock, such as
// requests() or faults().
void RackState::edit_faults(const std::function<void(Faults &)> &edit) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    edit(faults_);
  }
  changed();
}

void RackState::set_signal(int slot, int channel, const Signal &s) {
  if (slot < 0 || slot > 7 || channel < 0 || channel > 31) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cfg_.slots[slot].signals[channel] = s;
  }
  changed();
}

void RackState::set_balance_point(int slot, int channel, int value) {
  // Balance points are accepted for channels 0 to 15 only, half the range that signals have;
  // anything outside is ignored without an error.
  if (slot < 0 || slot > 7 || channel < 0 || channel > 15) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cfg_.slots[slot].balance_point[channel] = value;
  }
  changed();
}

}  // namespace kvda::sim
