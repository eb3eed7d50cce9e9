// kvda_update: carries the application's edits of one slot record to the rack. The record is
// checked against the shadow (the last configuration the rack accepted); a refused record is
// put back to the shadow, an accepted change becomes the new shadow and goes out as the slot's
// register frame.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kvda_ctrl/ctrl_api.h"
#include "kvda_ctrl/ctrl_ops_update.h"
#include "kvda_ctrl/ctrl_state.h"
#include "kvda_ctrl/slot_frame.h"
#include "network/net_api.h"

namespace kvda::ctrl {

namespace {

// The Windows builds read num_channels, max_channels, num_ranges and range as signed 8-bit
// values. The checks below refuse the same records either way; what differs is how an invalid
// range of 128 to 255 appears in the message (-128 to -1 on Windows).
#if defined(_WIN32)
using field8_t = std::int8_t;
#else
using field8_t = std::uint8_t;
#endif

int field8(std::uint8_t v) {
  return static_cast<field8_t>(v);
}

constexpr int kHeaderSize = 16;

bool read_only_changed(const kvda_slot_t &rec, const kvda_slot_t &shadow) {
  if (rec.type != shadow.type || rec.variant != shadow.variant ||
      std::memcmp(rec.serial, shadow.serial, sizeof rec.serial) != 0) {
    return true;
  }
  if (rec.adc_bits != shadow.adc_bits || rec.max_channels != shadow.max_channels) return true;
  if (rec.num_ranges != shadow.num_ranges) return true;
  if (rec.flags != shadow.flags || rec.min_divisor != shadow.min_divisor) return true;
  if (!(rec.sample_rate == shadow.sample_rate)) return true;  // a NaN on either side differs
  return rec.ranges != shadow.ranges || rec.calibration != shadow.calibration;
}

// Puts the record back to what the rack has, so kvdcfg never keeps settings it did not accept.
// Only the bytes that differ are stored: a refusal while a stream runs then never writes the
// fields that the receiver thread reads (type, num_channels, adc_bits, flags) unless the
// application had changed them itself.
void restore(kvda_slot_t &rec, const kvda_slot_t &shadow) {
  auto *dst = reinterpret_cast<unsigned char *>(&rec);
  const auto *src = reinterpret_cast<const unsigned char *>(&shadow);
  for (std::size_t i = 0; i < sizeof rec; ++i) {
    if (dst[i] != src[i]) dst[i] = src[i];
  }
}

// Refuses the record with message M (its arguments in args) and puts it back.
template <msg M, class... Args>
int refuse(int slot, Args... args) {
  set_message<M>(args...);
  restore(kvdcfg[slot], shadow_kvdcfg[slot]);
  return -1;
}

bool valid_channel_count(int n, int max_channels) {
  return n > 0 && n <= max_channels && n <= kFrameWords && (n & (n - 1)) == 0;
}

// Scans the active channels; returns -1 after a refusal, else whether anything changed.
int scan_channels(int slot, const kvda_slot_t &rec, const kvda_slot_t &shadow) {
  const int n = rec.num_channels < kFrameWords ? rec.num_channels : kFrameWords;
  const unsigned num_ranges = static_cast<unsigned>(field8(rec.num_ranges));
  bool changed = false;
  for (int i = 0; i < n; ++i) {
    if (rec.channel[i].aux != shadow.channel[i].aux) changed = true;
    if (rec.channel[i].range == shadow.channel[i].range) continue;
    const int r = field8(rec.channel[i].range);
    // Unsigned, so that a range read as negative is out of the table as well.
    if (static_cast<unsigned>(r) >= num_ranges) return refuse<msg::invalid_range>(slot, i, r);
    changed = true;
  }
  return changed ? 1 : 0;
}

// Modules with two calibration tables use the second one with more than 16 active channels.
void select_calibration_table(int slot) {
  kvda_slot_t &shadow = shadow_kvdcfg[slot];
  if (!(shadow.flags & KVDA_FLAG_TWO_TABLES) || eeproms[slot] == nullptr) return;
  const int pairs = shadow.num_channels > 16 ? shadow.num_ranges * shadow.max_channels : 0;
  auto *table = reinterpret_cast<kvda_calibration_t *>(eeproms[slot] + kHeaderSize) + pairs;
  shadow.calibration = table;
  kvdcfg[slot].calibration = table;
}

}  // namespace

int update_slot(int slot) {
  if (!require_initialised()) return -1;
  if (slot < 0 || slot > 7) {
    set_message<msg::invalid_slot>(slot);
    return -1;
  }
  kvda_slot_t &rec = kvdcfg[slot];
  const kvda_slot_t &shadow = shadow_kvdcfg[slot];
  if (rec.type == 0) return 0;

  if (read_only_changed(rec, shadow)) return refuse<msg::read_only_fields>(slot);

  bool changed = false;
  const int n = field8(rec.num_channels);
  if (n != field8(shadow.num_channels)) {
    // The receiver decodes the running stream with the channel count it started with.
    if (kvda_started) return refuse<msg::channels_while_running>(slot);
    if (!valid_channel_count(n, field8(rec.max_channels))) {
      return refuse<msg::invalid_channel_count>(slot);
    }
    changed = true;
  }

  rec.sample_rate = slot_sample_rate(clock_divisor, rec.min_divisor, rec.num_channels);
  if (rec.num_channels == 0) return 0;

  const int scanned = scan_channels(slot, rec, shadow);
  if (scanned < 0) return -1;
  if (!changed && scanned == 0) return 0;

  shadow_kvdcfg[slot] = rec;
  std::uint8_t frame[kSlotFrameSize];
  build_slot_frame(shadow_kvdcfg[slot], static_cast<std::uint8_t>(slot), frame);
  select_calibration_table(slot);

  i2c_addr = kController;
  const int r = net::ctl_write(kController, frame, kSlotFrameSize);
  if (r <= 0) {
    // The rack may or may not have taken the frame; the records keep the new settings.
    set_message<msg::slot_write_error>(slot, r);
    return -1;
  }
  return 0;
}

}  // namespace kvda::ctrl
