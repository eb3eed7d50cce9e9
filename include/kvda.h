/* libkvda: client library of the network-attached data-acquisition rack.
 * The one public header: record layouts, the statistics record, exported functions and data.
 * Valid C (C99 and later) and C++; the layouts below are a binary interface and checked here. */
#ifndef KVDA_H
#define KVDA_H

#include <stddef.h>
#include <stdint.h>

/* KVDA_API marks every exported name; KVDA_CALL is the calling convention of the exported
 * functions and of the callbacks (stdcall on 32-bit Windows, the platform default elsewhere). */
#if defined(_WIN32)
#if defined(KVDA_BUILDING)
#define KVDA_API /* the DLL's export table comes from its .def file */
#else
#define KVDA_API __declspec(dllimport)
#endif
#if defined(_M_IX86) || defined(__i386__)
#define KVDA_CALL __stdcall
#else
#define KVDA_CALL
#endif
#define KVDA_LINUX_ONLY 0
#else
#define KVDA_API __attribute__((visibility("default")))
#define KVDA_CALL
#define KVDA_LINUX_ONLY 1
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One channel of a slot record: the selected range and an auxiliary byte (model 85: the bridge
 * balance potentiometer; models 12, 16, 31: entry 0 carries a module option). */
typedef struct kvda_channel {
  uint8_t range;
  uint8_t aux;
  uint8_t spare[2];
} kvda_channel_t;

/* One input range: reading 0 is `lo`, reading 2^adc_bits is `hi`. */
typedef struct kvda_range {
  float lo;
  float hi;
  int16_t tag;
  int16_t exponent;
} kvda_range_t;

/* value = reading * scale + offset. Pairs are channel-major: pair c * num_ranges + r. */
typedef struct kvda_calibration {
  float scale;
  float offset;
} kvda_calibration_t;

/* One rack slot. Only num_channels and the channel entries' range and aux are the
 * application's to change; kvda_update refuses a record whose other fields differ. */
typedef struct kvda_slot {
  uint8_t type;    /* model type code; 0 = empty slot */
  uint8_t variant; /* 0 none, 1 = 'a', 2 = 'b' ... */
  char serial[14]; /* NUL-terminated, at most 13 characters */
  uint8_t adc_bits;
  uint8_t max_channels;
  uint8_t num_ranges;
  uint8_t num_channels; /* active channels: a power of two up to max_channels */
  uint16_t flags;
  uint16_t min_divisor;
  double sample_rate; /* per channel, Hz */
  kvda_channel_t channel[32];
  const kvda_range_t *ranges;
  kvda_calibration_t *calibration;
} kvda_slot_t;

/* Model type codes of kvda_slot_t.type; 0 is an empty slot. */
#define KVDA_MODEL_NONE 0
#define KVDA_MODEL_10 10
#define KVDA_MODEL_11 11
#define KVDA_MODEL_12 12
#define KVDA_MODEL_15 15
#define KVDA_MODEL_16 16
#define KVDA_MODEL_17 17
#define KVDA_MODEL_31 31
#define KVDA_MODEL_34 34
#define KVDA_MODEL_85 85 /* bridge input, balanced by kvda85_autobalance */

/* Bits of kvda_slot_t.flags. Bit 0x80 is set in model 17 and means nothing to the library. */
#define KVDA_FLAG_CLASS_MASK 0x000Fu  /* module class 0, 1 or 2 */
#define KVDA_FLAG_V3_CLOCK 0x0010u    /* version-3 controllers get the slot in command word 3 */
#define KVDA_FLAG_TWO_TABLES 0x0020u  /* second calibration table, for more than 16 channels */
#define KVDA_FLAG_INTERLEAVED 0x0040u /* interleaved channel order in the slot's frame */
#define KVDA_FLAG_DECIMATED 0x0100u   /* samples at its own min_divisor (version-3 racks) */

/* Acquisition statistics; `packets` is the platform's long (64-bit on Linux, 32-bit on Windows). */
typedef struct kvda_statistics {
  long packets;
  uint32_t lost_packets;
  uint32_t out_of_order;
  uint32_t status1;
  uint32_t status2;
  uint32_t status3;
  uint32_t status4;
} kvda_stats_t;

/* Sample words in the ring: data words carry slot (bits 31-29), channel (28-24) and the raw
 * converter code (23-0); KVDA_MARKER is followed by one payload word. */
#define KVDA_MARKER 0xFFFFFFFFu
#define KVDA_MARKER_SYNC 0u
#define KVDA_MARKER_EXT_LOW 0x10000u
#define KVDA_MARKER_EXT_HIGH 0x20000u
/* Loss markers, so that a reader never takes a stand-in for data. Version 3: the pair
 * (KVDA_MARKER, KVDA_MARKER_LOST_PACKET) opens every zero packet that stands in for a lost one;
 * the 64 frames after it carry code 0 and are not samples (external-sync markers inside them
 * follow the zero words, not the rack). Version 2: the pair (KVDA_MARKER, KVDA_MARKER_GAP(n))
 * stands before the first frame after n missing frames (lost on the way, or dropped as short or
 * overlong); a gap of more than 65534 frames is written as several such pairs in a row whose
 * counts add up (at most 64 pairs; a longer gap as GAP_UNKNOWN). KVDA_MARKER_GAP_UNKNOWN instead
 * when the count cannot be known (more frames may be missing than the rack's frame counter tells).
 * Version 3 writes KVDA_MARKER_GAP_UNKNOWN too, before the first packet after a gap it does not
 * fill: a jump of the sequence number further than one ring's worth of packets (counted whole in
 * lost_packets), or the take-up of the rack's sequence again after 8 late packets in a row (counted
 * in out_of_order). A version-3 datagram too short for its layout is a lost packet (zero packet,
 * lost_packets); one too short for a sequence number is dropped and counted in out_of_order. The
 * 32-bit counters of kvda_stats_t stop at 4294967295 instead of wrapping. Version 2 tells from the
 * datagrams' arrival times and the frame rate of the stream kvda_start announced that a gap is
 * shorter than a frame-counter period (2039 frames); a gap between datagrams that may be a period
 * or more longer than the counter shows, or that has no time or rate to go by (Windows has no
 * arrival times), is GAP_UNKNOWN, counted at the least it can be. Version-2 frames that come late
 * (repeated or reordered datagrams) are dropped and counted in out_of_order. */
#define KVDA_MARKER_LOST_PACKET 0x30000u
#define KVDA_MARKER_GAP(n) (0x40000u | ((uint32_t)(n)&0xFFFFu))
#define KVDA_MARKER_GAP_UNKNOWN 0x4FFFFu
#define KVDA_MARKER_IS_GAP(p) (((uint32_t)(p)&0xFFFF0000u) == 0x40000u)
#define KVDA_MARKER_GAP_FRAMES(p) ((uint32_t)(p)&0xFFFFu)
#define KVDA_WORD_SLOT(w) ((unsigned)((uint32_t)(w) >> 29))
#define KVDA_WORD_CHANNEL(w) ((unsigned)(((uint32_t)(w) >> 24) & 0x1Fu))
#define KVDA_WORD_CODE(w) ((uint32_t)(w)&0xFFFFFFu)

/* Reading the ring. kvda_init returns a ring of N entries (N the sample count; 32-bit words, or
 * 16-bit entries holding the raw word stream in service mode). The library's receiver thread
 * writes it and publishes, through kvda_get_buffer_ptr, the write index: one past the last entry
 * that may be read. A reader keeps its own index r, starting from kvda_get_buffer_ptr(); while
 * the published index w equals r nothing is new, otherwise it takes the entries from r up to,
 * not including, w, stepping r = (r + 1) & (N - 1). A word KVDA_MARKER and the word after it are
 * a marker pair (after a marker at index N - 1 the payload is at index 0); every other word is a
 * data word. Entries from w on may be half written. kvda_get_frame_count (Linux) counts the
 * frames published since the rack connection was opened: 64 per version-3 packet (the zero
 * packets that stand in for lost ones included), one per version-2 frame. The library never waits
 * for a reader and does not tell one that fell N or more entries behind: those entries were
 * overwritten, and no counter shows it. On Linux a ring of 2 MiB or more starts on a 2 MiB
 * boundary and is advised to be backed by huge pages (transparent huge pages permitting). */

typedef void(KVDA_CALL *kvda_init_callback_t)(void);
/* Called for a slot whose EEPROM is blank; returns a 16-byte EEPROM header or NULL. */
typedef const uint8_t *(KVDA_CALL *kvda_eeprom_callback_t)(int slot);

/* Exported data. */
extern KVDA_API kvda_slot_t kvdcfg[8];
extern KVDA_API char kvda_message[1024];
extern KVDA_API const char *const kvda_version;
#if KVDA_LINUX_ONLY
extern KVDA_API int kvda_debug;
/* Set by a kvda_init with the "raw:" prefix and left set, across kvda_close, for the rest of the
 * process: a program that opens the rack again without the prefix clears it first. */
extern KVDA_API int kvda_service_mode;
#endif

/* Initialisation and shutdown. kvda_init bounds each reply of the rack to 5 s and all its
 * exchanges with the rack together to 15 s (the init callback's time not counted); past that it
 * fails, with "Rack too slow: kvda_init gave up after 15 s" at the end of kvda_message. */
KVDA_API uint32_t *KVDA_CALL kvda_init(int samples, const char *address);
KVDA_API void KVDA_CALL kvda_close(void);
KVDA_API void KVDA_CALL kvda_set_init_callback(kvda_init_callback_t fn);
KVDA_API void KVDA_CALL kvda_set_eeprom_callback(kvda_eeprom_callback_t fn);

/* Configuration, acquisition and clock. */
KVDA_API int KVDA_CALL kvda_update(int slot);
KVDA_API int KVDA_CALL kvda_start(void);
KVDA_API int KVDA_CALL kvda_stop(void);
KVDA_API int KVDA_CALL kvda_set_clock_divisor(int divisor);
KVDA_API int KVDA_CALL kvda_get_clock(double *base_clock, int *min_divisor, int *max_divisor);

/* Raw register and EEPROM writes. */
KVDA_API int KVDA_CALL kvda_write_regs(int reg, int count, const uint16_t *words);
KVDA_API int KVDA_CALL kvda_write_eeprom(int slot);

/* Ring buffer and status. */
KVDA_API int KVDA_CALL kvda_get_buffer_ptr(void);
KVDA_API void KVDA_CALL kvda_get_stats(kvda_stats_t *stats);
KVDA_API void KVDA_CALL kvda_sync_frame_request(void);

/* Bridge-module balance. */
KVDA_API int KVDA_CALL kvda85_autobalance(void);

#if KVDA_LINUX_ONLY
/* Lower-level entries that the Linux library also exports. */
KVDA_API int kvda_get_frame_count(void);
KVDA_API void net_ctl_clear_stats(void);
KVDA_API int net_ctl_validate_ip(const char *text, void *address_out);
KVDA_API int net_ctl_start(uint32_t *buffer, int length, const char *address, int *version,
                           char *id_text, int id_len);
KVDA_API int net_ctl_read(int address, void *buffer, int len);
KVDA_API int net_ctl_write(int command, const void *data, int len);
KVDA_API void net_ctl_stop(void);
KVDA_API int do_kvda85_autobalance(uint32_t *buffer, int mask);
#endif

/* Layout checks that hold on every build (a negative array size fails the compile):
 * 176-byte records and a 1408-byte table with 8-byte pointers, 168 and 1344 with 4-byte ones. */
#define KVDA_CHECK_(name, cond) typedef char kvda_check_##name[(cond) ? 1 : -1]
KVDA_CHECK_(channel_size, sizeof(kvda_channel_t) == 4);
KVDA_CHECK_(range_size, sizeof(kvda_range_t) == 12);
KVDA_CHECK_(calibration_size, sizeof(kvda_calibration_t) == 8);
KVDA_CHECK_(slot_adc_bits, offsetof(kvda_slot_t, adc_bits) == 16);
KVDA_CHECK_(slot_flags, offsetof(kvda_slot_t, flags) == 20);
KVDA_CHECK_(slot_min_divisor, offsetof(kvda_slot_t, min_divisor) == 22);
KVDA_CHECK_(slot_sample_rate, offsetof(kvda_slot_t, sample_rate) == 24);
KVDA_CHECK_(slot_channel, offsetof(kvda_slot_t, channel) == 32);
KVDA_CHECK_(slot_ranges, offsetof(kvda_slot_t, ranges) == 160);
KVDA_CHECK_(slot_calibration,
            offsetof(kvda_slot_t, calibration) == (sizeof(void *) == 8 ? 168 : 164));
KVDA_CHECK_(slot_size, sizeof(kvda_slot_t) == (sizeof(void *) == 8 ? 176 : 168));
KVDA_CHECK_(table_size, sizeof(kvdcfg) == (sizeof(void *) == 8 ? 1408 : 1344));
KVDA_CHECK_(stats_size, sizeof(kvda_stats_t) == (sizeof(long) == 8 ? 32 : 28));
#undef KVDA_CHECK_

#ifdef __cplusplus
}
#endif

#endif /* KVDA_H */
