// kvda-racksim: an in-process simulator of the data-acquisition rack, a real TCP/UDP peer on
// loopback. It speaks the rack server's side of the control protocol and sends the version-3 or
// version-2 sample stream with its own encoders; tests start one Rack per process on 127.0.x.y.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kvda::sim {

// The rack server's TCP control port; also the default UDP destination port of the stream.
constexpr uint16_t kControlPort = 3666;

// Failure codes the simulator itself answers with (a reply status word is code << 16).
constexpr int16_t kStatusNoDevice = -6;      // absent slot, unknown device address
constexpr int16_t kStatusIoError = -5;       // EEPROM read made to fail by a fault
constexpr int16_t kStatusBadRequest = -22;   // malformed header, block number, length or port
constexpr int16_t kStatusUnsupported = -38;  // rack configuration on a rack older than version 3

enum class SlotKind { absent, blank, module };

// One channel's input signal, in the input units of the channel's selected range.
//   constant: offset
//   sine:     offset + amplitude * sin(2 pi frequency t)
//   noise:    offset + amplitude * u, u uniform in [-1, 1) (deterministic per channel)
struct Signal {
  enum Kind { constant, sine, noise } kind = sine;
  double amplitude = 1.0;
  double frequency = 10.0;
  double offset = 0.0;
};

constexpr std::array<int, 16> default_balance_points() {
  std::array<int, 16> p{};
  for (int c = 0; c < 16; ++c)
    p[c] = 96 + 5 * c;  // 96 .. 171, all distinct
  return p;
}

struct SlotConfig {
  SlotKind kind = SlotKind::absent;
  // Model type code (10, 11, 12, 15, 16, 17, 31, 34, 85) and variant (0 none, 1 = a ...). For a
  // blank slot they name the hardware behind the unprogrammed EEPROM (0: behaves like a 10a).
  uint8_t type = 0;
  uint8_t variant = 0;
  std::string serial;  // up to 14 bytes go into the EEPROM header
  // The module's true calibration, flattened scale,offset pairs in EEPROM order (channel-major,
  // then the second table for two-table models). Empty: made from the range table with small
  // per-channel deviations (exact range-table pairs for a blank slot).
  std::vector<float> calibration;
  // Pairs the EEPROM holds instead of the true ones, by pair number in EEPROM order (channel c,
  // range r of table t is t * ranges * channels + c * ranges + r): any value, NaN, infinities
  // and zero included. The signals still follow the true calibration; only readers of the
  // EEPROM see these.
  std::map<size_t, std::pair<float, float>> stored_pairs;
  std::array<Signal, 32> signals{};
  // Model 85: potentiometer value at which channel c reads mid-scale; the mean code is
  // 32768 - bridge_gain * (aux - balance_point[c]), plus the channel's signal divided by the
  // scale of its calibration pair (the pair's offset plays no part: balancing sets it).
  std::array<int, 16> balance_point = default_balance_points();
  int bridge_gain = 100;    // codes per potentiometer step, > 0
  bool unreadable = false;  // every EEPROM read of this slot fails with a negative status
};

// Selects stream datagrams by their index since the stream started (0 = first data packet of a
// version-3 stream, first datagram of a version-2 stream).
struct PacketSelect {
  std::set<uint64_t> indices;  // these indices
  uint64_t every_n = 0;        // and, if nonzero, every n-th: indices n-1, 2n-1, ...
  bool selects(uint64_t index) const {
    return indices.count(index) != 0 || (every_n != 0 && (index + 1) % every_n == 0);
  }
  bool empty() const { return indices.empty() && every_n == 0; }
};

// Misbehaviour to inject. Set at start-up through RackConfig::faults, changed at run time with
// Rack::set_faults or Rack::faults(edit). Command words are matched exactly as sent on the wire
// (e.g. 66 identification, 96 + slot EEPROM read, 0x10042 register write, 0x50000 + mask).
struct Faults {
  // --- stream (both versions; the index is that of PacketSelect) ---
  PacketSelect drop;              // generated but not sent (the sequence number is used up)
  PacketSelect duplicate;         // sent twice in a row
  PacketSelect reorder;           // held back and sent right after the following datagram
  int64_t sequence_jump = 0;      // version 3: add this to the sequence number once per stream,
  uint64_t sequence_jump_at = 0;  // starting with the data packet of this index
  uint64_t first_sequence = 0;    // version 3: sequence number of a stream's first data packet
  // Version 3, stray_sequence nonzero: right before the data packet of index stray_at, one more
  // copy of it whose sequence number is stray_sequence (once per stream).
  uint64_t stray_sequence = 0;
  uint64_t stray_at = 0;
  bool ignore_stop = false;       // keep streaming after the run bit is cleared
  int stream_mask = -1;           // version 3, 0 to 255: the slots streamed, whatever is set up
  size_t truncate_datagrams = 0;  // nonzero: cut every data datagram to this many bytes
  size_t oversize_datagrams = 0;  // append this many junk bytes (0xA5) to every data datagram
  // External-sync level (version 3, bit 15 of the extension value): high in frames
  // [ext_sync_from, ext_sync_to) of every packet, or, with ext_sync_period nonzero, high while
  // (frame number since stream start) % ext_sync_period < ext_sync_high.
  int ext_sync_from = 0;
  int ext_sync_to = 0;
  uint64_t ext_sync_period = 0;
  uint64_t ext_sync_high = 0;
  // Status packets (version 3): after every status_every_n-th data packet, and before the first
  // data packet when status_first is set, a status packet with these four counters.
  uint64_t status_every_n = 0;
  bool status_first = false;
  std::array<uint16_t, 4> status_counters{};
  // --- control channel ---
  bool refuse_rack_config = false;             // rack configuration refused even on version 3
  std::array<bool, 8> eeprom_read_fail{};      // EEPROM reads of that slot fail (kStatusIoError)
  std::array<bool, 8> image_read_fail{};       // reads beyond the 16-byte header of it fail
  std::map<uint32_t, int16_t> status_code;     // command -> failure code; status word = code << 16
  std::map<uint32_t, uint32_t> status_word;    // command -> raw status word (wins over status_code)
  std::set<uint32_t> no_reply;                 // command -> never answered (later ones are)
  std::map<uint32_t, int> delay_reply_ms;      // command -> reply held back this long
  std::map<uint32_t, size_t> cut_reply_after;  // read -> full header, this many bytes, close
  std::map<uint32_t, size_t> oversize_reply;   // read -> announce and send this many extra bytes
  bool id_no_nul = false;  // identification fills the whole asked length, without NUL
  // Requests by their number since the rack started (0 = the first it received, whatever the
  // connection): each one listed ends its connection unanswered; it is logged, not carried out.
  std::set<uint64_t> close_at_request;
};
// A request that gets an injected failure status (status_code, status_word) is not carried out;
// one under no_reply, delay_reply_ms, cut_reply_after or oversize_reply is.

// The controller as simulated: block 8 word 0 carries the clock divisor (0: 384 on version 1,
// 192 on version 2, 48 on version 3; never below 48) and the run bit; word 2 the decimated
// slots. A version-3 stream carries the slots of the last rack-configuration mask (all
// occupied slots before one arrives, or for mask 0); the frame layout is fixed when a stream
// starts, its ranges, potentiometers and signals follow the registers live. EEPROM reads return
// min(asked, kEepromSize) bytes. A new control connection streams to its peer at port 3666.
struct RackConfig {
  int version = 3;      // 1 or 2: version-2 word stream; 3 or more: version-3 packets
  std::string id_text;  // empty -> "RT_RACK_v<version>. kvda-racksim"
  std::array<SlotConfig, 8> slots{};
  bool realtime = true;             // false: stream as fast as possible (benchmarks)
  std::string eeprom_file;          // nonempty: EEPROM contents loaded from and saved to this file
  Faults faults;                    // in force from the start
  int v2_frames_per_datagram = 32;  // version-2 framing, 1 to 76 frames (76 * 20 <= 1536 bytes)
  // The default rack: version 3; slot 0 model 10a, slot 1 model 17, slot 2 model 85a, slot 3
  // model 34, slots 4 to 7 absent; sine signals.
  static RackConfig default_rack();
};

struct Request {
  uint32_t command;
  int32_t length;
  std::vector<uint8_t> payload;
};

struct StreamCounters {
  uint64_t packets_sent = 0;         // data datagrams handed to the socket (duplicates count)
  uint64_t status_packets_sent = 0;  // version-3 status packets
  uint64_t frames_sent = 0;          // frames generated (dropped ones included): the frame clock
  uint64_t next_sequence = 0;        // sequence number of the next version-3 data packet
  uint64_t datagrams_sent = 0;       // every datagram sent
  bool running = false;              // a stream is being sent now
  uint64_t packets_generated = 0;    // data datagrams generated (dropped ones included)
  uint64_t packets_dropped = 0;      // by the drop fault
  uint64_t send_errors = 0;          // sendto failures
  uint64_t streams_started = 0;
  uint64_t streams_stopped = 0;
};

class Rack {
 public:
  explicit Rack(RackConfig cfg = RackConfig::default_rack());
  ~Rack();  // stops
  Rack(const Rack &) = delete;
  Rack &operator=(const Rack &) = delete;

  // Listens on TCP port 3666 of that IPv4 address and sends the stream from it.
  bool start(const std::string &ipv4, std::string *error = nullptr);
  void stop();  // prompt; joins all threads; start may be called again
  std::string address() const;
  const RackConfig &config() const;

  std::vector<Request> requests() const;
  void clear_requests();
  std::array<uint16_t, 32> register_block(int block) const;  // blocks 0 to 15
  std::vector<uint8_t> eeprom(int slot) const;               // whole EEPROM memory
  uint16_t stream_port() const;     // current UDP destination port (3666 until changed)
  std::string stream_host() const;  // current UDP destination host ("" before any connection)
  StreamCounters counters() const;
  uint64_t connections() const;  // control connections accepted so far
  uint16_t stream_mask() const;  // slots the version-3 stream carries now

  void set_faults(const Faults &f);
  Faults faults() const;
  void faults(const std::function<void(Faults &)> &edit);  // atomic read-modify-write
  void set_signal(int slot, int channel, const Signal &s);
  void set_balance_point(int slot, int channel, int value);

  // One line per connection, stream start and stop, port change (called from rack threads).
  void set_event_log(std::function<void(const std::string &)> log);

  // Polls pred every millisecond until it is true or timeout_ms have passed.
  bool wait_for(std::function<bool()> pred, int timeout_ms);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Picks a loopback address 127.0.x.y (x, y != 0) whose TCP port 3666 can be bound now.
std::string free_loopback_address();

// Size in bytes of each slot's simulated EEPROM memory.
constexpr size_t kEepromSize = 4096;

}  // namespace kvda::sim
