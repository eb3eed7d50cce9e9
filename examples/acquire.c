/* acquire: the smallest complete libkvda application. It connects to a rack, prints what the
 * rack holds, gives every module the same channel count and range, records for about a second
 * and prints the mean input value of the first channels of each slot.
 *
 *   acquire <rack address> [channels] [range] [seconds] [clock divisor]
 */
#include <stdio.h>
#include <stdlib.h>

#include "kvda.h"

#if defined(_WIN32)
#include <windows.h>
static void pause_ms(int ms) {
  Sleep((DWORD)ms);
}
static double now_seconds(void) {
  return (double)GetTickCount64() / 1000.0;
}
#else
#include <time.h>
static void pause_ms(int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}
static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}
#endif

/* 2^22 words: well over a second of a full rack at a fast clock, so a reader that polls every
 * 10 ms never falls a whole ring behind (the receiver never waits for readers). */
#define RING_WORDS (1 << 22)
#define SHOWN_CHANNELS 4

/* Running sums of the converted values, per slot and channel. */
static double sum[8][32];
static unsigned long count[8][32];
static unsigned long words[8];

/* The largest power of two that is at most both the wish and the module's channel count. */
static int channel_count(int wanted, int max_channels) {
  int n = 1;
  while (n * 2 <= wanted && n * 2 <= max_channels)
    n *= 2;
  return n;
}

static int configure(int channels, int range) {
  int s, c;
  for (s = 0; s < 8; ++s) {
    kvda_slot_t *slot = &kvdcfg[s];
    if (slot->type == 0) continue;
    slot->num_channels = (uint8_t)channel_count(channels, slot->max_channels);
    for (c = 0; c < slot->num_channels; ++c) {
      /* A model with fewer ranges keeps its widest, range 0. */
      slot->channel[c].range = (uint8_t)(range < slot->num_ranges ? range : 0);
    }
    if (kvda_update(s) < 0) {
      fprintf(stderr, "slot %d: %s\n", s, kvda_message);
      return -1;
    }
  }
  return 0;
}

/* One data word: slot and channel come from the word, the value from the calibration pair of
 * the range that channel is set to. */
static void take_word(uint32_t word) {
  const unsigned s = KVDA_WORD_SLOT(word);
  const unsigned c = KVDA_WORD_CHANNEL(word);
  const kvda_slot_t *slot = &kvdcfg[s];
  const kvda_calibration_t *pair;
  if (slot->type == 0) return;
  pair = &slot->calibration[c * slot->num_ranges + slot->channel[c].range];
  sum[s][c] += (double)KVDA_WORD_CODE(word) * pair->scale + pair->offset;
  ++count[s][c];
  ++words[s];
}

/* Consumes the ring from *read_index up to the published write index. A marker word (sync or
 * external sync) is followed by one payload word, which is no sample. */
static void drain(const uint32_t *ring, int *read_index) {
  const int mask = RING_WORDS - 1;
  const int end = kvda_get_buffer_ptr();
  int r = *read_index;
  while (r != end) {
    const uint32_t word = ring[r];
    if (word == KVDA_MARKER) {
      if (((r + 1) & mask) == end) break; /* payload not yet published: read the pair later */
      r = (r + 2) & mask;
      continue;
    }
    take_word(word);
    r = (r + 1) & mask;
  }
  *read_index = r;
}

static void report(void) {
  int s, c;
  for (s = 0; s < 8; ++s) {
    const kvda_slot_t *slot = &kvdcfg[s];
    const char variant[2] = {slot->variant ? (char)(96 + slot->variant) : '\0', '\0'};
    if (slot->type == 0) continue;
    printf("slot %d: kvda%d%s, %d channels at %.1f Hz, %lu words, means:", s, slot->type, variant,
           slot->num_channels, slot->sample_rate, words[s]);
    for (c = 0; c < slot->num_channels && c < SHOWN_CHANNELS; ++c) {
      if (count[s][c] != 0) {
        printf(" %.4f", sum[s][c] / (double)count[s][c]);
      } else {
        printf(" -");
      }
    }
    printf("\n");
  }
}

int main(int argc, char **argv) {
  const int channels = argc > 2 ? atoi(argv[2]) : 4;
  const int range = argc > 3 ? atoi(argv[3]) : 0;
  const double seconds = argc > 4 ? atof(argv[4]) : 1.0;
  const int divisor = argc > 5 ? atoi(argv[5]) : 0; /* 0: the fastest the modules allow */
  uint32_t *ring;
  int read_index, failed = 0;
  double until;

  if (argc < 2) {
    fprintf(stderr, "usage: %s <rack address> [channels] [range] [seconds] [divisor]\n", argv[0]);
    return 2;
  }
  ring = kvda_init(RING_WORDS, argv[1]);
  if (ring == NULL) {
    fprintf(stderr, "kvda_init: %s\n", kvda_message);
    return 1;
  }
  printf("%s\n", kvda_message); /* the inventory of the rack */

  if (divisor > 0) {
    /* A positive result is the bound the divisor broke; it is also the nearest valid divisor. */
    int bound = kvda_set_clock_divisor(divisor);
    if (bound > 0) bound = kvda_set_clock_divisor(bound);
    if (bound < 0) {
      fprintf(stderr, "kvda_set_clock_divisor: %s\n", kvda_message);
      kvda_close();
      return 1;
    }
  }
  if (configure(channels, range) < 0) {
    kvda_close();
    return 1;
  }
  {
    double base_clock;
    int lowest, highest;
    const int in_use = kvda_get_clock(&base_clock, &lowest, &highest);
    printf("clock: %.0f Hz / %d (divisors %d to %d)\n", base_clock, in_use, lowest, highest);
  }
  /* Everything before the write index at start belongs to no stream of ours. */
  read_index = kvda_get_buffer_ptr();
  if (kvda_start() < 0) {
    fprintf(stderr, "kvda_start: %s\n", kvda_message);
    kvda_close();
    return 1;
  }
  until = now_seconds() + seconds;
  while (now_seconds() < until) {
    const int before = read_index;
    drain(ring, &read_index);
    if (read_index == before) pause_ms(10); /* nothing new */
  }
  if (kvda_stop() < 0) {
    fprintf(stderr, "kvda_stop: %s\n", kvda_message);
    failed = 1;
  }
  drain(ring, &read_index); /* what arrived before the stream went quiet */
  report();
  kvda_close();
  return failed;
}
