// Module discovery and the calibration image: reads every slot's EEPROM header, turns recognised
// modules into slot records through the model table, writes the inventory lines, and loads each
// module's EEPROM image (or makes one for a blank EEPROM described by the application).
#include <cstdlib>
#include <cstring>

#include "kvda_ctrl/ctrl_ops.h"
#include "kvda_ctrl/ctrl_state.h"
#include "network/net_api.h"

namespace kvda::ctrl {

namespace {

constexpr int kHeaderSize = 16;
constexpr std::uint8_t kBlankType = 255;

// Calibration pairs are little-endian binary32 in the image whatever the host's order.
void put_float_le(std::uint8_t *p, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  p[0] = static_cast<std::uint8_t>(bits);
  p[1] = static_cast<std::uint8_t>(bits >> 8);
  p[2] = static_cast<std::uint8_t>(bits >> 16);
  p[3] = static_cast<std::uint8_t>(bits >> 24);
}

// The per-module divisor: fixed on the oldest racks, else the slower of rack and model.
int module_divisor(int rack_version, int base_divisor, int model_divisor) {
  if (rack_version <= 1) return 384;
  return base_divisor > model_divisor ? base_divisor : model_divisor;
}

// Builds slot s's record from the header and the model; records the clock bookkeeping.
void fill_record(int s, const std::uint8_t *header, const model_entry &model, int rack_version,
                 int base_divisor) {
  kvda_slot_t &rec = kvdcfg[s];
  rec = *model.default_cfg;
  rec.type = header[0];
  rec.variant = header[1];
  rec.num_ranges = model.num_ranges;
  rec.max_channels = model.max_channels;
  if (rec.num_channels > rec.max_channels) rec.num_channels = rec.max_channels;
  rec.flags = model.flags;
  rec.ranges = model.ranges;
  rec.min_divisor = model.model_divisor;

  const int d = module_divisor(rack_version, base_divisor, model.model_divisor);
  if (min_clkdiv_no_dec < d) min_clkdiv_no_dec = static_cast<std::uint16_t>(d);
  if (min_clkdiv > d) min_clkdiv = static_cast<std::uint16_t>(d);
  if (rack_version <= 2) rec.min_divisor = static_cast<std::uint16_t>(d);

  // The header's serial field has no terminator of its own; the record keeps 13 characters.
  std::memcpy(rec.serial, header + 2, sizeof rec.serial);
  rec.serial[sizeof rec.serial - 1] = '\0';
}

}  // namespace

discovery_result discover_modules(int rack_version, int base_divisor) {
  discovery_result found{};
  count85 = 0;
  blank_modmask = 0;
  int n = 0;

  for (int s = 0; s < 8; ++s) {
    // Zero-filled so that a short reply leaves defined bytes, never stale ones.
    std::uint8_t header[kHeaderSize] = {};
    i2c_addr = kEepromBase + s;
    if (net::ctl_read(kEepromBase + s, header, kHeaderSize) < 0) continue;

    if (header[0] == kBlankType && blank_eeprom_init != nullptr) {
      const std::uint8_t *described = blank_eeprom_init(s);
      if (described != nullptr) {
        std::memcpy(header, described, kHeaderSize);
        blank_modmask |= static_cast<std::uint16_t>(1u << s);
      }
    }

    const model_entry *model = find_model(header[0], header[1]);
    if (model == nullptr) {
      append_message<msg::unknown_module_line>(static_cast<int>(header[0]), s);
      continue;
    }

    found.module_mask |= static_cast<std::uint16_t>(1u << s);
    if (header[0] == KVDA_MODEL_85) ++count85;
    fill_record(s, header, *model, rack_version, base_divisor);

    const kvda_slot_t &rec = kvdcfg[s];
    const char letter[2] = {rec.variant != 0 ? static_cast<char>(96 + rec.variant) : '\0', '\0'};
    append_message<msg::module_line>(s, static_cast<int>(header[0]), letter, rec.serial);

    found.image_offset[s] = n;
    n += eeprom_image_size(rec);
  }
  found.image_size = n;
  return found;
}

void make_blank_image(const kvda_slot_t &rec, std::uint8_t *image) {
  const int nr = rec.num_ranges;
  std::uint8_t *pairs = image + kHeaderSize;
  // 2^adc_bits as a float; adc_bits is 16 or 18, so the division below is exact scaling.
  const float steps = static_cast<float>(1ul << rec.adc_bits);

  for (int r = 0; r < nr; ++r) {
    float lo = rec.ranges[r].lo;
    float span = rec.ranges[r].hi - lo;
    if (rec.type == KVDA_MODEL_85) {
      // The bridge module's front end widens every range by a quarter with a variant, and
      // narrows all but the first by 0.1 % without one.
      if (rec.variant != 0) {
        span *= 1.25f;
        lo *= 1.25f;
      } else if (r != 0) {
        span *= 0.999f;
        lo *= 0.999f;
      }
    }
    put_float_le(pairs + 8 * r, span / steps);
    put_float_le(pairs + 8 * r + 4, lo);
  }

  const std::size_t channel_bytes = 8u * static_cast<std::size_t>(nr);
  for (int c = 1; c < rec.max_channels; ++c) {
    std::memcpy(pairs + c * channel_bytes, pairs, channel_bytes);
  }
  if (rec.flags & KVDA_FLAG_TWO_TABLES) {
    const std::size_t table_bytes = channel_bytes * rec.max_channels;
    std::memcpy(pairs + table_bytes, pairs, table_bytes);
  }

  image[0] = rec.type;
  image[1] = rec.variant;
  std::memcpy(image + 2, rec.serial, sizeof rec.serial);
}

int load_calibration_image(const discovery_result &found) {
  // Never a zero-byte request, so that null always means the allocation failed.
  const std::size_t bytes = found.image_size > 0 ? static_cast<std::size_t>(found.image_size) : 1;
  auto *buffer = static_cast<std::uint8_t *>(std::calloc(bytes, 1));
  if (buffer == nullptr) return -1;
  eeprom_buffer = buffer;

  for (int s = 0; s < 8; ++s) {
    if (!(found.module_mask & (1u << s))) continue;
    kvda_slot_t &rec = kvdcfg[s];
    std::uint8_t *image = eeprom_buffer + found.image_offset[s];
    eeproms[s] = image;
    rec.calibration = reinterpret_cast<kvda_calibration_t *>(image + kHeaderSize);

    if (blank_modmask & (1u << s)) {
      make_blank_image(rec, image);
    } else {
      // A failed or short read leaves the rest of the image zero; initialisation goes on.
      i2c_addr = kEepromBase + s;
      net::ctl_read(kEepromBase + s, image, eeprom_image_size(rec));
    }
  }
  return 0;
}

}  // namespace kvda::ctrl
