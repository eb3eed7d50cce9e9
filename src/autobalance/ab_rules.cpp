// The balance search's set and decide rules, applied per channel and over the model-85 slots,
// and the arithmetic of the measurement size, the wait bound and the new offset.
#include "autobalance/ab_rules.h"

#include <cstdio>
#include <cstdlib>

#include "common/exported_data.h"
#include "kvda.h"

namespace kvda::ab {

namespace {

constexpr int kLowestAux = 5;
constexpr int kHighestAux = 250;

int clamp_aux(int v) {
  if (v > kHighestAux) return kHighestAux;
  if (v < kLowestAux) return kLowestAux;
  return v;
}

}  // namespace

int ab_set_value(int aux, int bit, std::int32_t total) {
  if (bit == 128) return 128;
  int v;
  if (bit == 0) {
    v = (total > 0 ? aux + 1 : aux - 1) & 0xFF;
  } else {
    v = aux | bit;
  }
  return clamp_aux(v);
}

int ab_decide_value(int aux, int bit, std::int32_t total, std::int32_t previous) {
  if (bit != 0) return total < 0 ? (aux & ~bit) : aux;
  // 64-bit magnitudes: the totals may be the most negative 32-bit value.
  if (std::llabs(total) > std::llabs(previous)) {
    return (total >= previous ? aux + 1 : aux - 1) & 0xFF;
  }
  return aux;
}

std::int32_t ab_set_all(const balance_entry *acc, int bit) {
  int adc_bits = 0;
  for (int s = 0; s < 8; ++s) {
    kvda_slot_t &rec = kvdcfg[s];
    if (rec.type != KVDA_MODEL_85) continue;
    adc_bits = rec.adc_bits;
    for (int c = 0; c < 16; ++c) {
      rec.channel[c].aux =
          static_cast<std::uint8_t>(ab_set_value(rec.channel[c].aux, bit, acc[s * 16 + c].total));
    }
  }
  if (adc_bits < 1 || adc_bits > 31) return 0;
  return static_cast<std::int32_t>(1u << (adc_bits - 1));
}

void ab_decide_all(const balance_entry *acc, int bit) {
  for (int s = 0; s < 8; ++s) {
    kvda_slot_t &rec = kvdcfg[s];
    if (rec.type != KVDA_MODEL_85) continue;
    for (int c = 0; c < 16; ++c) {
      const balance_entry &e = acc[s * 16 + c];
      rec.channel[c].aux =
          static_cast<std::uint8_t>(ab_decide_value(rec.channel[c].aux, bit, e.total, e.previous));
    }
    if (bit == 0 && kvda_debug != 0) {
      std::printf("Module kvda85 #%d potentiometer values:\n", s);
      for (int c = 0; c < 16; ++c)
        std::printf(" 0x%02x", rec.channel[c].aux);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
}

int ab_rate_of(double sample_rate) {
  // Converting a non-finite or out-of-range double to int is undefined; such a rate (an
  // unconfigured clock) counts as no rate at all.
  if (!(sample_rate >= 0.0 && sample_rate < 2147483647.0)) return 0;
  return static_cast<int>(sample_rate);
}

int ab_avg_count(int rate) {
  return static_cast<int>(static_cast<long long>(rate) * 60 / 1000);
}

int ab_wait_limit_ms(int cycles, int rate) {
  constexpr double kFloorMs = 2000.0;
  constexpr double kMarginFactor = 20.0;
  constexpr double kCeilingMs = 3600.0 * 1000.0;  // keeps the result an int for any input
  if (cycles <= 0 || rate <= 0) return static_cast<int>(kFloorMs);
  double expected_ms = 1000.0 * cycles / rate;
  double limit = expected_ms * kMarginFactor;
  if (limit < kFloorMs) limit = kFloorMs;
  if (limit > kCeilingMs) limit = kCeilingMs;
  return static_cast<int>(limit);
}

float ab_offset(std::int32_t total, int cycles, float scale) {
  return -(static_cast<float>(total) / static_cast<float>(cycles) * scale);
}

}  // namespace kvda::ab
