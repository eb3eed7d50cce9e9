// The simulator's own copy of the module model table: range tables, channel counts, flags and
// EEPROM image sizes, and the calibration pairs a simulated module carries in its EEPROM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvda::sim {

struct SlotConfig;

struct RangeInfo {
  float lo;
  float hi;
};

struct ModelInfo {
  uint8_t type;
  int num_ranges;
  int max_channels;
  int default_channels;  // active channels before the first slot register frame
  uint16_t flags;        // low four bits module class; 0x20 two tables; 0x40 interleaved
  int adc_bits;
  int model_divisor;  // smallest divisor the model samples at
  const RangeInfo *ranges;
};

// Model of a type code and variant; null for an unknown type.
const ModelInfo *find_model(uint8_t type, uint8_t variant);

// Calibration pairs of one table: num_ranges * max_channels pairs.
size_t pairs_per_table(const ModelInfo &m);
int table_count(const ModelInfo &m);    // 2 when flags has 0x20, else 1
size_t image_size(const ModelInfo &m);  // 16 + 8 * pairs * tables

// Flattened scale,offset pairs from the range table. deviations adds small per-channel errors
// (what a calibrated module carries); without them the pairs map reading 0 to lo and
// 2^adc_bits to hi, with model 85's gain (1.25 with a variant, 0.999 above range 0 without).
std::vector<float> range_table_pairs(const ModelInfo &m, uint8_t variant, bool deviations);

}  // namespace kvda::sim
