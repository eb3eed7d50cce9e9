// The system's own texts, codes and flag bits, each written down once: every message the library
// leaves in kvda_message, the control channel's device addresses and command bits, and the
// controller's register blocks. The record flag bits and model type codes are part of the
// public record's meaning and live in kvda.h (KVDA_FLAG_*, KVDA_MODEL_*).
#ifndef KVDA_CODES_H
#define KVDA_CODES_H

#include <cstdint>
#include <type_traits>

#include "kvda.h"

// XX(name, text) for every text of kvda_message. Conversions are %d (an int) and %s (a C string).
#define KVDA_MESSAGE_MAP(XX)                                                                     \
  XX(already_initialized, "Already initialized")                                                 \
  XX(not_power_of_two, "Number of samples is not power of 2")                                    \
  XX(too_few_samples, "Number of samples is too small (1 MS minimum)")                           \
  XX(no_ring_memory, "No memory for ring buffer")                                                \
  XX(cannot_connect, "Cannot connect to server")                                                 \
  XX(rack_failure, "Rack communication failure")                                                 \
  XX(device_line, "Device: %s")                                                                  \
  XX(unknown_module_line, "\nUnknown module type %d @ slot %d")                                  \
  XX(module_line, "\n slot %d: kvda%d%s, s/n %s")                                                \
  XX(no_modules, "\nNo modules found")                                                           \
  XX(cannot_configure, "\nCannot configure rack controller")                                     \
  XX(no_v3_server, "\nHardware v3+ detected, but server doesn't\nsupport it. Consider upgrade.") \
  XX(no_image_memory, "\nNo memory for calibration image")                                       \
  XX(init_too_slow, "\nRack too slow: kvda_init gave up after %d s")                             \
  XX(not_initialized, "Not initialized")                                                         \
  XX(cannot_stop, "Cannot stop data stream")                                                     \
  XX(clock_while_running, "Cannot change clock divisor while running")                           \
  XX(invalid_slot, "Invalid slot number %d")                                                     \
  XX(read_only_fields, "Attempt to write read-only fields")                                      \
  XX(channels_while_running, "Cannot change number of channels while running")                   \
  XX(invalid_channel_count, "Invalid number of channels")                                        \
  XX(invalid_range, "Channel %d: invalid range %d")                                              \
  XX(slot_write_error, "Slot %d, write error %d")                                                \
  XX(no_module_in_slot, "No module in slot %d")                                                  \
  XX(not_in_service_mode, "Not supported in service mode")                                       \
  XX(no_kvda85, "No kvda85 modules")                                                             \
  XX(balance_while_running, "Cannot autobalance while running")                                  \
  XX(no_accumulator_memory, "Cannot allocate memory")                                            \
  XX(balance_no_data, "Autobalance: no data from kvda85 modules")                                \
  XX(port_change_failed, "Failed to change UDP port: %d")                                        \
  XX(rack_not_found, "Rack not found")                                                           \
  XX(system_error, "%s: %s")                                                                     \
  XX(connect_failed, "Connect to server")                                                        \
  XX(udp_socket_failed, "udp socket")                                                            \
  XX(bind_failed, "bind")                                                                        \
  XX(recv_timeout_failed, "setsockopt recv timeout")                                             \
  XX(recv_buffer_failed, "setsockopt buf size")                                                  \
  XX(thread_failed, "Cannot start udp_listener")

namespace kvda {

enum class msg : int {
#define KVDA_MESSAGE_NAME(name, text) name,
  KVDA_MESSAGE_MAP(KVDA_MESSAGE_NAME)
#undef KVDA_MESSAGE_NAME
};

namespace message_detail {

constexpr const char *kTexts[] = {
#define KVDA_MESSAGE_TEXT(name, text) text,
    KVDA_MESSAGE_MAP(KVDA_MESSAGE_TEXT)
#undef KVDA_MESSAGE_TEXT
};

// Whether the conversions of `text` are, in order, those named by `kinds` ('d' or 's').
constexpr bool conversions_are(const char *text, const char *kinds) {
  for (; *text != '\0'; ++text) {
    if (*text != '%') continue;
    ++text;
    if (*kinds == '\0' || *text != *kinds) return false;
    ++kinds;
  }
  return *kinds == '\0';
}

template <class T>
constexpr char kind_of() {
  static_assert(
      std::is_same_v<T, int> || std::is_same_v<T, const char *> || std::is_same_v<T, char *>,
      "message arguments are ints and C strings");
  return std::is_same_v<T, int> ? 'd' : 's';
}

// Formats into kvda_message: from its start (replacing it) or after its text (append), cut to
// the buffer and always NUL-terminated; an append to a full buffer writes nothing.
void write(bool append, const char *format, ...);

template <msg M, class... Args>
void put(bool append, Args... args) {
  constexpr char kinds[] = {kind_of<std::decay_t<Args>>()..., '\0'};
  static_assert(conversions_are(kTexts[static_cast<int>(M)], kinds),
                "arguments do not match the message's conversions");
  write(append, kTexts[static_cast<int>(M)], args...);
}

}  // namespace message_detail

// The text of a message as the table holds it.
constexpr const char *message_text(msg m) {
  return message_detail::kTexts[static_cast<int>(m)];
}

// The one way to set kvda_message: replaces it with message M, its conversions filled from args.
template <msg M, class... Args>
void set_message(Args... args) {
  message_detail::put<M>(false, args...);
}

// Empties it (first byte 0).
inline void clear_message() {
  kvda_message[0] = '\0';
}

// The one way to add to it (the inventory and the failures that follow it): after the text
// already there.
template <msg M, class... Args>
void append_message(Args... args) {
  message_detail::put<M>(true, args...);
}

// Device addresses of the control channel: the rack controller, and a module's EEPROM at
// kEepromBase + slot.
constexpr int kController = 66;
constexpr int kEepromBase = 96;

// Command word bits above the 16-bit target (written with the write bit).
constexpr int kWriteBit = 0x10000;
constexpr int kPortChange = 0x20000;
constexpr int kRackConfig = 0x40000;

// Register blocks of the rack controller: 0 to 7 are the slots' frames.
constexpr int kCommandBlock = 8;
constexpr int kModuleClassBlock = 9;
constexpr std::uint16_t kRunBit = 0x8000;  // in command word 0

}  // namespace kvda

#endif
