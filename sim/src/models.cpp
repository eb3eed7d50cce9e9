// Model table of the simulated modules, written from the rack's documentation: which ranges,
// channels and flags each type and variant has, and the calibration pairs its EEPROM holds.
#include "kvda/sim/models.h"

#include <cmath>

namespace kvda::sim {
namespace {

const RangeInfo k10a[] = {{-10.24f, 10.24f}, {-2.56f, 2.56f}, {-0.64f, 0.64f}, {-0.16f, 0.16f}};
const RangeInfo k10[] = {{-10.0f, 10.0f}, {-2.5f, 2.5f}, {-0.625f, 0.625f}, {-0.15625f, 0.15625f}};
const RangeInfo k85[] = {
    {-35.713196f, 35.713196f}, {-20.0f, 20.0f}, {-10.0f, 10.0f}, {-5.0f, 5.0f}, {-2.5f, 2.5f}};
const RangeInfo k34[] = {{-1.666f, 3.334f},     {-0.833f, 1.667f},       {-0.4165f, 0.8335f},
                         {-0.20825f, 0.41675f}, {-0.104125f, 0.208375f}, {-0.0520625f, 0.1041875f}};
const RangeInfo k17[] = {{-10.24f, 10.24f}, {-5.12f, 5.12f}};

//                           type ranges ch  dflt flags bits div  table
const ModelInfo kModel10 = {10, 4, 32, 16, 0x00, 16, 192, k10};
const ModelInfo kModel10a = {10, 4, 32, 16, 0x11, 16, 96, k10a};
const ModelInfo kModel10b = {10, 4, 32, 16, 0x51, 16, 96, k10a};
const ModelInfo kModel10c = {10, 4, 32, 16, 0x31, 16, 96, k10a};
const ModelInfo kModel11 = {11, 1, 32, 16, 0x51, 16, 96, k10a};
const ModelInfo kModel12 = {12, 4, 8, 8, 0x00, 16, 192, k10a};
const ModelInfo kModel15 = {15, 4, 32, 16, 0x31, 16, 96, k10a};
const ModelInfo kModel16 = {16, 4, 4, 4, 0x11, 16, 96, k10a};
const ModelInfo kModel17 = {17, 2, 16, 16, 0x92, 18, 48, k17};
const ModelInfo kModel31 = {31, 1, 1, 1, 0x51, 16, 96, k10a};
const ModelInfo kModel34 = {34, 6, 4, 4, 0x11, 16, 96, k34};
const ModelInfo kModel85 = {85, 5, 16, 16, 0x00, 16, 192, k85};
const ModelInfo kModel85v = {85, 5, 16, 16, 0x11, 16, 96, k85};

}  // namespace

const ModelInfo *find_model(uint8_t type, uint8_t variant) {
  switch (type) {
    case 10:
      if (variant == 0) return &kModel10;
      if (variant == 2) return &kModel10b;
      if (variant == 3) return &kModel10c;
      return &kModel10a;
    case 11:
      return &kModel11;
    case 12:
      return &kModel12;
    case 15:
      return &kModel15;
    case 16:
      return &kModel16;
    case 17:
      return &kModel17;
    case 31:
      return &kModel31;
    case 34:
      return &kModel34;
    case 85:
      return variant == 0 ? &kModel85 : &kModel85v;
    default:
      return nullptr;
  }
}

size_t pairs_per_table(const ModelInfo &m) {
  return static_cast<size_t>(m.num_ranges) * static_cast<size_t>(m.max_channels);
}

int table_count(const ModelInfo &m) {
  return (m.flags & 0x20) ? 2 : 1;
}

size_t image_size(const ModelInfo &m) {
  return 16 + 8 * pairs_per_table(m) * table_count(m);
}

std::vector<float> range_table_pairs(const ModelInfo &m, uint8_t variant, bool deviations) {
  std::vector<float> out;
  out.reserve(2 * pairs_per_table(m) * table_count(m));
  const float steps = std::ldexp(1.0f, m.adc_bits);
  for (int t = 0; t < table_count(m); ++t) {
    for (int c = 0; c < m.max_channels; ++c) {
      for (int r = 0; r < m.num_ranges; ++r) {
        float lo = m.ranges[r].lo;
        float span = m.ranges[r].hi - lo;
        if (m.type == 85) {
          const float gain = variant != 0 ? 1.25f : (r == 0 ? 1.0f : 0.999f);
          span *= gain;
          lo *= gain;
        }
        float scale = span / steps;
        float offset = lo;
        if (deviations) {
          // A few tenths of a percent of gain error and a few hundred codes of offset error,
          // different for every channel, range and table, so that using the wrong pair shows.
          const int k = c * 7 + r * 3 + t * 5;
          scale *= 1.0f + 0.0005f * static_cast<float>(k % 9 - 4);
          offset += scale * static_cast<float>(40 * (k % 11 - 5));
        }
        out.push_back(scale);
        out.push_back(offset);
      }
    }
  }
  return out;
}

}  // namespace kvda::sim
