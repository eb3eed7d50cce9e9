// The bridge balance of every model-85 module: successive approximation of each channel's
// potentiometer from bit 128 down to 1, a fine step of one, a long final measurement, and the
// calibration offsets that map each channel's remaining mean to 0.
#include "autobalance/autobalance.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "autobalance/ab_measure.h"
#include "autobalance/ab_rules.h"
#include "common/codes.h"
#include "common/exported_data.h"
#include "kvda.h"
#include "kvda_ctrl/ctrl_api.h"
#include "network/net_api.h"
#include "platform/platform.h"

namespace kvda::ab {

namespace {

constexpr int kPollMs = 10;
constexpr int kFinalFactor = 10;

// What a run changes in the records, so that a failed run can put it back.
struct saved_settings {
  std::uint8_t num_channels[8];
  std::uint8_t aux[8][16];
};

void restore_settings(const saved_settings &saved) {
  for (int s = 0; s < 8; ++s) {
    kvda_slot_t &rec = kvdcfg[s];
    if (rec.type != KVDA_MODEL_85) continue;
    rec.num_channels = saved.num_channels[s];
    for (int c = 0; c < 16; ++c)
      rec.channel[c].aux = saved.aux[s][c];
    ctrl::update_slot(s);
  }
}

// New offsets for the selected range of all 16 channels of slot s, whatever its active count.
void write_offsets(const balance_entry *acc, int s, int cycles) {
  kvda_slot_t &rec = kvdcfg[s];
  if (kvda_debug != 0) std::printf("Module kvda85 #%d offsets:\n", s);
  for (int c = 0; c < 16; ++c) {
    int r = rec.channel[c].range;
    // Without an image (the entry called before initialisation) or with a range the module
    // does not have, there is no pair to rewrite.
    if (rec.calibration == nullptr || r >= rec.num_ranges) continue;
    kvda_calibration_t &pair = rec.calibration[c * rec.num_ranges + r];
    pair.offset = ab_offset(acc[s * 16 + c].total, cycles, pair.scale);
    if (kvda_debug != 0) std::printf(" %g", static_cast<double>(pair.offset));
  }
  if (kvda_debug != 0) {
    std::printf("\n");
    std::fflush(stdout);
  }
}

}  // namespace

int ab_get_data(const net::RingView &ring, balance_entry *acc, int n, std::int32_t bias) {
  for (int s = 0; s < 8; ++s)
    ctrl::update_slot(s);
  int i = net::get_buffer_ptr() & ring.mask;
  if (n <= 0) return 0;

  measurement m = ab_measure_begin(n, bias);
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline =
      clock::now() + std::chrono::milliseconds(ab_wait_limit_ms(n, rate_85));
  for (;;) {
    int w = net::get_buffer_ptr() & ring.mask;
    if (w == i) {
      if (clock::now() >= deadline) return kNoData;
      platform::sleep_ms(kPollMs);
      continue;
    }
    if (ring.base == nullptr) {
      i = w;  // no ring to read: the wait bound ends the measurement
    } else {
      i = ab_measure_span(acc, m, ring.base, ring.mask, i, w);
      if (m.done) return 0;
    }
    // A stream of words that never completes the cycles is bounded too.
    if (clock::now() >= deadline) return kNoData;
  }
}

int ab_step(const net::RingView &ring, balance_entry *acc, int bit) {
  std::int32_t bias = ab_set_all(acc, bit);
  int rc = ab_get_data(ring, acc, avg_count_85, bias);
  if (rc != 0) return rc;
  ab_decide_all(acc, bit);
  return 0;
}

namespace {

// Saves what a run changes and widens every model-85 slot to its 16 channels. Returns the
// highest per-channel rate that leaves, in whole Hz.
int widen_bridges(saved_settings &saved) {
  int rate = 0;
  for (int s = 0; s < 8; ++s) {
    kvda_slot_t &rec = kvdcfg[s];
    if (rec.type != KVDA_MODEL_85) continue;
    saved.num_channels[s] = rec.num_channels;
    for (int c = 0; c < 16; ++c)
      saved.aux[s][c] = rec.channel[c].aux;
    rec.num_channels = 16;
    ctrl::update_slot(s);  // also recomputes sample_rate for 16 channels
    const int r = ab_rate_of(rec.sample_rate);
    if (r > rate) rate = r;
  }
  return rate;
}

// The bit search, the fine step and the final measurement, with acquisition running. The
// results of update, start and stop are not checked: a run that gets no data ends at the wait
// bound of its measurement instead. Without a rate (a clock that was never set) nothing could be
// measured, and the offsets would come out as 0 / 0.
int search(const net::RingView &ring, balance_entry *acc, int final_cycles) {
  int rc = avg_count_85 > 0 ? 0 : kNoData;
  if (rc == 0) ctrl::kvda_start_stop(1);
  for (int bit = 128; bit >= 1 && rc == 0; bit >>= 1)
    rc = ab_step(ring, acc, bit);
  if (rc == 0) rc = ab_step(ring, acc, 0);
  if (rc == 0) rc = ab_get_data(ring, acc, final_cycles, 0);
  ctrl::kvda_start_stop(0);
  return rc;
}

}  // namespace

int balance(const net::RingView &ring) {
  auto *acc = static_cast<balance_entry *>(std::calloc(kBalanceEntries, sizeof(balance_entry)));
  if (acc == nullptr) {
    set_message<msg::no_accumulator_memory>();
    return -4;
  }

  saved_settings saved{};
  rate_85 = widen_bridges(saved);
  avg_count_85 = ab_avg_count(rate_85);
  const int final_cycles = kFinalFactor * avg_count_85;
  const int rc = search(ring, acc, final_cycles);
  if (rc != 0) {
    restore_settings(saved);
    std::free(acc);
    set_message<msg::balance_no_data>();
    return rc;
  }

  for (int s = 0; s < 8; ++s) {
    kvda_slot_t &rec = kvdcfg[s];
    if (rec.type != KVDA_MODEL_85) continue;
    rec.num_channels = saved.num_channels[s];
    ctrl::update_slot(s);
    write_offsets(acc, s, final_cycles);
  }
  std::free(acc);
  return 0;
}

}  // namespace kvda::ab
