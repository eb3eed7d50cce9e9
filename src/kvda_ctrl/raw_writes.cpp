// Direct writes to the rack's hardware: up to 32 words into one register block of the rack
// controller, and a slot's in-memory EEPROM image (with any changed calibration pairs) back into
// the module's EEPROM in 128-byte chunks.
#include <cstdint>
#include <cstring>

#include "kvda_ctrl/ctrl_api.h"
#include "kvda_ctrl/ctrl_state.h"
#include "kvda_ctrl/models.h"
#include "kvda_ctrl/slot_frame.h"
#include "network/net_api.h"
#include "platform/platform.h"

namespace kvda::ctrl {

namespace {

constexpr int kMaxWords = 32;
constexpr int kMaxBlock = 15;
constexpr int kChunk = 128;
constexpr int kChunkPauseMs = 5;  // gives the module's EEPROM time to program each chunk

// The image that kvda_write_eeprom may send for a slot, or null with the reason in kvda_message.
// Its size comes from the shadow, the record the image was sized for, so that an unapplied edit
// of the application's record can never make the write read beyond the image.
const std::uint8_t *eeprom_source(int slot, int *length) {
  if (!require_initialised()) return nullptr;
  if (slot < 0 || slot > 7) {
    set_message<msg::invalid_slot>(slot);
    return nullptr;
  }
  if (shadow_kvdcfg[slot].type == 0 || eeproms[slot] == nullptr) {
    set_message<msg::no_module_in_slot>(slot);
    return nullptr;
  }
  *length = eeprom_image_size(shadow_kvdcfg[slot]);
  return eeproms[slot];
}

}  // namespace

// 1 for a word count outside 0 to 32 (or words missing), 2 for a block outside 0 to 15; nothing
// is sent for either.
int write_regs(int reg, int count, const std::uint16_t *words) {
  if (count < 0 || count > kMaxWords || (count > 0 && words == nullptr)) return 1;
  if (reg < 0 || reg > kMaxBlock) return 2;

  std::uint8_t frame[1 + 2 * kMaxWords];
  frame[0] = static_cast<std::uint8_t>(reg);
  for (int i = 0; i < count; ++i)
    put_be16(frame + 1 + 2 * i, words[i]);

  i2c_addr = kController;
  const int r = net::ctl_write(kController, frame, 1 + 2 * count);
  return r <= 0 ? r : 0;
}

int write_eeprom(int slot) {
  int left = 0;
  const std::uint8_t *source = eeprom_source(slot, &left);
  if (source == nullptr) return -1;

  // The rack server places consecutive chunks one after the other from the EEPROM's start.
  i2c_addr = kEepromBase + slot;
  while (left >= kChunk) {
    const int r = net::ctl_write(i2c_addr, source, kChunk);
    if (r < 0) return r;
    platform::sleep_ms(kChunkPauseMs);
    source += kChunk;
    left -= kChunk;
  }
  if (left == 0) return 0;

  std::uint8_t staging[kChunk];
  std::memset(staging, 0xFF, sizeof staging);
  std::memcpy(staging, source, static_cast<std::size_t>(left));
  const int r = net::ctl_write(i2c_addr, staging, kChunk);
  return r <= 0 ? r : 0;
}

}  // namespace kvda::ctrl
