// kvda_init and kvda_close: bring the rack from "connected" to "configured and ready to stream"
// (ring buffer, rack connection, initial stop, discovery, clock limits, version-3 controller
// set-up, calibration image, init callback, slot frames) and tear all of it down again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kvda_ctrl/ctrl_api.h"
#include "kvda_ctrl/ctrl_ops.h"
#include "kvda_ctrl/ctrl_state.h"
#include "network/control.h"
#include "network/net_api.h"
#include "network/ring_buffer.h"

namespace kvda::ctrl {

namespace {

constexpr char kRawPrefix[] = "raw:";
constexpr int kMinSamples = 0x100000;
constexpr int kIdTextSize = 64;

int init_deadline_ms = kInitDeadlineMs;

// The overall bound, in force while kvda_init runs, whichever way it returns.
class InitBound {
 public:
  InitBound() { net::bound_requests_for(init_deadline_ms); }
  ~InitBound() { net::unbound_requests(); }
  InitBound(const InitBound &) = delete;
  InitBound &operator=(const InitBound &) = delete;
};

// A rack that answered too slowly may still have let every request through but the last few,
// and discovery takes a failed EEPROM read for an empty slot: once the bound cut a request,
// the initialisation fails as a whole, saying why.
bool ran_out_of_time() {
  if (!net::requests_ran_out()) return false;
  append_message<msg::init_too_slow>((init_deadline_ms + 999) / 1000);
  return true;
}

// Clock limits that follow from the rack version alone.
struct rack_limits {
  std::uint16_t base_divisor;
  std::uint16_t max_clkdiv;
  std::uint8_t altera_v3;
};

rack_limits limits_for(int rack_version) {
  if (rack_version <= 1) return {384, 384, 0};
  if (rack_version == 2) return {192, 0x3FFF, 0};
  return {48, 0x3FFF, 1};
}

// The prefix "raw:" selects service mode (for the rest of the process) and drops from the
// address; the ring's entries are then 16 bits, so half as many words are allocated.
long take_service_prefix(int samples, const char **address) {
  if (std::strncmp(*address, kRawPrefix, sizeof kRawPrefix - 1) != 0) return samples;
  kvda_service_mode = 1;
  *address += sizeof kRawPrefix - 1;
  return samples / 2;
}

// A power of two of at least 1 MS, tested on the full count also in service mode.
bool valid_sample_count(int samples) {
  // Unsigned, so that the test is defined for every int, negative ones included.
  const unsigned count = static_cast<unsigned>(samples);
  if ((count & (count - 1u)) != 0) {
    set_message<msg::not_power_of_two>();
    return false;
  }
  if (samples < kMinSamples) {
    set_message<msg::too_few_samples>();
    return false;
  }
  return true;
}

// The rack connection with the receiver thread on `ring`. A start that fails without saying why
// is reported as a connection failure.
bool open_rack(std::uint32_t *ring, int samples, const char *address, int *rack_version,
               char *id_text) {
  if (net::ctl_start(ring, samples, address, rack_version, id_text, kIdTextSize) >= 0) return true;
  if (kvda_message[0] == '\0') set_message<msg::cannot_connect>();
  return false;
}

// Brings a rack that may still be streaming from an earlier run to rest before the records that
// the receiver reads are filled. The library is not initialised yet, so the stop goes past the
// check that kvda_stop makes.
bool stop_running_stream() {
  std::memset(altera_cmdreg, 0, sizeof altera_cmdreg);
  if (set_run_bit(0) >= 0) return true;
  set_message<msg::rack_failure>();
  return false;
}

// The clock bounds of the rack version, discovery's starting bookkeeping and the inventory's
// first line.
rack_limits begin_discovery(int rack_version, const char *id_text) {
  const rack_limits limits = limits_for(rack_version);
  max_clkdiv = limits.max_clkdiv;
  altera_v3 = limits.altera_v3;
  min_clkdiv = 0x3FFF;
  min_clkdiv_no_dec = 0;
  set_message<msg::device_line>(id_text);
  return limits;
}

// Derives clock_divisor and min_clkdiv from discovery's bookkeeping. Older racks run every
// module at the slowest module's divisor; version 3 starts at the fastest module's divisor and
// decimates the slower ones, but never lets the lower bound fall below half the slowest.
void derive_clock(int rack_version, std::uint16_t base_divisor, bool have_modules) {
  if (rack_version <= 2) {
    min_clkdiv = have_modules ? min_clkdiv_no_dec : base_divisor;
    clock_divisor = min_clkdiv;
    return;
  }
  if (have_modules) {
    clock_divisor = min_clkdiv;
  } else {
    min_clkdiv = base_divisor;
    clock_divisor = base_divisor;
  }
  if (min_clkdiv_no_dec > 2 * clock_divisor) {
    min_clkdiv = static_cast<std::uint16_t>(2 * clock_divisor);
  }
}

// Version-3 controller set-up: decimation-capable slots, minimum divisors, module classes,
// clocking, and the rack configuration that tells the server which slots stream. Returns 0, or
// -1 with the failure appended to the inventory.
int configure_v3(std::uint16_t module_mask) {
  altera_cmdreg[3] = 0;
  std::uint16_t classes[8];
  for (int s = 0; s < 8; ++s) {
    kvda_slot_t &rec = kvdcfg[s];
    if (rec.type == 0) {
      classes[s] = 3;
      continue;
    }
    if (rec.flags & KVDA_FLAG_V3_CLOCK) altera_cmdreg[3] |= static_cast<std::uint16_t>(1u << s);
    if (rec.min_divisor < min_clkdiv) rec.min_divisor = min_clkdiv;
    classes[s] = rec.flags & KVDA_FLAG_CLASS_MASK;
  }

  if (set_altera_clocking() != 0 || write_regs(kModuleClassBlock, 8, classes) != 0) {
    append_message<msg::cannot_configure>();
    return -1;
  }
  const int mask = kvda_service_mode ? 0 : module_mask;
  if (net::ctl_write(kRackConfig + mask, nullptr, 0) < 0 && !kvda_service_mode) {
    append_message<msg::no_v3_server>();
    return -1;
  }
  return 0;
}

// Releases the calibration image and every pointer into it.
void release_calibration_image() {
  std::free(eeprom_buffer);
  eeprom_buffer = nullptr;
  for (int s = 0; s < 8; ++s) {
    eeproms[s] = nullptr;
    kvdcfg[s].calibration = nullptr;
    shadow_kvdcfg[s].calibration = nullptr;
  }
}

// The calibration image of the modules found. kvda_close and every failure after this release
// it; releasing first as well guarantees that a repeated init never holds two.
bool load_image(const discovery_result &found) {
  release_calibration_image();
  if (load_calibration_image(found) == 0) return true;
  append_message<msg::no_image_memory>();
  return false;
}

// The shadow becomes the configuration as discovered; then the application may edit it.
void run_init_callback() {
  std::memcpy(shadow_kvdcfg, kvdcfg, sizeof kvdcfg);
  if (user_init != nullptr) user_init();
}

// From here on the library is initialised: every occupied slot is validated and written once.
// A failure leaves kvda_update's text and the image released.
bool write_every_slot() {
  lifecycle = Lifecycle::initialised;
  for (int s = 0; s < 8; ++s) {
    // A shadow without channels makes every occupied slot count as changed.
    shadow_kvdcfg[s].num_channels = 0;
    if (update_slot(s) < 0) {
      release_calibration_image();
      return false;
    }
  }
  return true;
}

// The common end of every failure after the rack connection was attempted. A failed start can
// leave the control socket (and the stream socket) open; closing them here keeps an application
// that retries until the rack answers from leaking descriptors.
std::uint32_t *fail_connected() {
  ran_out_of_time();
  net::ctl_stop();
  net::release_ring();
  lifecycle = Lifecycle::not_initialised;
  return nullptr;
}

}  // namespace

std::uint32_t *init_library(int samples, const char *address) {
  if (initialised()) {
    set_message<msg::already_initialized>();
    return nullptr;
  }
  if (address == nullptr) address = "";
  const long alloc_len = take_service_prefix(samples, &address);
  if (!valid_sample_count(samples)) return nullptr;

  // The ring is never cleared: the receiver writes every entry before it publishes it.
  std::uint32_t *const ring = net::allocate_ring(alloc_len);
  if (ring == nullptr) {
    set_message<msg::no_ring_memory>();
    return nullptr;
  }
  lifecycle = Lifecycle::initialising;
  clear_message();
  std::memset(kvdcfg, 0, sizeof kvdcfg);
  const InitBound bound;

  int rack_version = 1;
  char id_text[kIdTextSize] = {};
  if (!open_rack(ring, samples, address, &rack_version, id_text)) return fail_connected();
  if (!stop_running_stream()) return fail_connected();

  const rack_limits limits = begin_discovery(rack_version, id_text);
  const discovery_result found = discover_modules(rack_version, limits.base_divisor);
  const bool have_modules = found.image_size != 0;
  if (!have_modules && !kvda_service_mode) {
    append_message<msg::no_modules>();
    return fail_connected();
  }
  derive_clock(rack_version, limits.base_divisor, have_modules);
  if (rack_version >= 3 && configure_v3(found.module_mask) != 0) return fail_connected();
  if (!load_image(found)) return fail_connected();

  net::pause_bound();  // the application's time is not the rack's
  run_init_callback();
  net::resume_bound();
  if (!write_every_slot()) return fail_connected();
  if (net::requests_ran_out()) return fail_connected();
  return ring;
}

void set_init_deadline_ms(int milliseconds) {
  init_deadline_ms = milliseconds < 1 ? 1 : milliseconds;
}

// The table stays as it is, but nothing in it, in its shadow or in eeproms points into the
// released calibration image afterwards.
void close_library() {
  kvda_start_stop(0);
  net::ctl_stop();
  release_calibration_image();
  net::release_ring();
  lifecycle = Lifecycle::not_initialised;
}

}  // namespace kvda::ctrl
