// Duration of one bridge-balance run against the simulated rack streaming in real time at
// divisor 192 (15625 Hz per channel), next to its floor: nineteen measurements of 937 cycles
// (60 ms each), before the exchanges with the rack and the final stop are counted.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "kvda.h"
#include "kvda/sim/rack.h"

namespace {

constexpr int kSamples = 1 << 20;
constexpr int kDivisor = 192;

kvda::sim::RackConfig bridge_rack(int modules) {
  kvda::sim::RackConfig cfg;
  for (int m = 0; m < modules; ++m) {
    kvda::sim::SlotConfig &s = cfg.slots[2 + m];
    s.kind = kvda::sim::SlotKind::module;
    s.type = 85;
    s.variant = 1;
    s.serial = "B85-" + std::to_string(m);
    for (kvda::sim::Signal &sig : s.signals)
      sig = {kvda::sim::Signal::noise, 0.004, 0.0, 0.0};
  }
  return cfg;
}

void BM_Autobalance(benchmark::State &state) {
  kvda::sim::Rack rack(bridge_rack(static_cast<int>(state.range(0))));
  std::string error;
  if (!rack.start(kvda::sim::free_loopback_address(), &error)) {
    state.SkipWithError(("simulator: " + error).c_str());
    return;
  }
  if (kvda_init(kSamples, rack.address().c_str()) == nullptr) {
    state.SkipWithError(kvda_message);
    return;
  }
  if (kvda_set_clock_divisor(kDivisor) != 0) {
    state.SkipWithError(kvda_message);
    kvda_close();
    return;
  }
  for (auto _ : state) {
    if (kvda85_autobalance() != 0) {
      state.SkipWithError(kvda_message);
      break;
    }
  }
  // Nineteen measurements of avg_count_85 cycles at the highest per-channel rate.
  const int rate = static_cast<int>(48000000.0 / kDivisor / 16);
  const int cycles = rate * 60 / 1000;
  state.counters["floor_ms"] = 19.0 * cycles * 1000.0 / rate;
  kvda_close();
}

BENCHMARK(BM_Autobalance)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
