// Signal generation: constant, sine (a table-driven sine, accurate far below one code) and
// deterministic noise, converted into codes with the channel's calibration pair.
#include "signals.h"

#include <cmath>

namespace kvda::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kSineBits = 12;
constexpr int kSineSize = 1 << kSineBits;

struct SineTable {
  double v[kSineSize + 1];
  SineTable() {
    for (int i = 0; i <= kSineSize; ++i)
      v[i] = std::sin(2.0 * kPi * i / kSineSize);
  }
};

// Linear interpolation in a 4096-step table: error below 3e-7 of the amplitude.
double fast_sin_turns(double turns) {
  static const SineTable table;
  double frac = turns - std::floor(turns);
  double x = frac * kSineSize;
  int i = static_cast<int>(x);
  if (i >= kSineSize) i = kSineSize - 1;
  double f = x - i;
  return table.v[i] + (table.v[i + 1] - table.v[i]) * f;
}

uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

SlotPlan make_slot_plan(int slot, const SlotConfig &cfg, const std::vector<float> &pairs,
                        const ChannelSetup &setup) {
  SlotPlan p;
  p.present = cfg.kind != SlotKind::absent;
  const ModelInfo *known = find_model(cfg.type, cfg.variant);
  const ModelInfo &m = known ? *known : *find_model(10, 1);
  p.adc_bits = m.adc_bits;
  p.max_code = (1u << m.adc_bits) - 1;
  p.num_channels = setup.num_channels;
  p.seed = mix(0x6B766461ull + static_cast<uint64_t>(slot));
  // Two-table modules use the second table with more than 16 active channels.
  const size_t table = (m.flags & 0x20) && setup.num_channels > 16 ? pairs_per_table(m) : 0;
  for (int c = 0; c < 32; ++c) {
    ChannelPlan &ch = p.channel[c];
    ch.signal = cfg.signals[c];
    const int mc = c < m.max_channels ? c : c % m.max_channels;
    const int r = setup.range[c] < m.num_ranges ? setup.range[c] : 0;
    const size_t pair = table + static_cast<size_t>(mc) * m.num_ranges + r;
    float scale = 1.0f, offset = 0.0f;
    if (2 * pair + 1 < pairs.size()) {
      scale = pairs[2 * pair];
      offset = pairs[2 * pair + 1];
    }
    ch.inv_scale = scale != 0.0f && std::isfinite(scale) ? 1.0 / scale : 0.0;
    ch.offset = std::isfinite(offset) ? offset : 0.0;
    if (m.type == 85) {
      // The bridge reads mid-scale at the balance point whatever the pair's offset; the
      // signal rides on it, scaled by the pair.
      ch.offset = 0.0;
      ch.bridge = 32768.0;
      if (c < 16) {
        ch.bridge -= static_cast<double>(cfg.bridge_gain) *
                     (static_cast<int>(setup.aux[c]) - cfg.balance_point[c]);
      }
    }
  }
  return p;
}

double signal_value(const Signal &s, double t, uint64_t noise_key) {
  switch (s.kind) {
    case Signal::constant:
      return s.offset;
    case Signal::sine:
      return s.offset + s.amplitude * fast_sin_turns(s.frequency * t);
    case Signal::noise: {
      const double u = static_cast<double>(mix(noise_key) >> 11) * 0x1.0p-53;
      return s.offset + s.amplitude * (2.0 * u - 1.0);
    }
  }
  return s.offset;
}

uint32_t sample_code(const SlotPlan &p, int channel, uint64_t frame, double t) {
  const ChannelPlan &ch = p.channel[channel & 31];
  const uint64_t key = p.seed ^ (static_cast<uint64_t>(channel) << 56) ^ frame;
  const double v = signal_value(ch.signal, t, key);
  const double code = std::floor((v - ch.offset) * ch.inv_scale + 0.5) + ch.bridge;
  if (!(code > 0.0)) return 0;  // also NaN
  if (code >= static_cast<double>(p.max_code)) return p.max_code;
  return static_cast<uint32_t>(code);
}

}  // namespace kvda::sim
