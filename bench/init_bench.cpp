// Duration of kvda_init of a full version-3 rack (eight modules) on loopback: connection,
// identification, eight EEPROM headers and images, controller set-up and eight slot frames.
// The first init of a process also waits about 100 ms for a possibly running stream to end;
// it happens once before the timed loop, so the figure is that of a repeated init.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "kvda.h"
#include "kvda/sim/rack.h"

namespace {

constexpr int kSamples = 1 << 20;

kvda::sim::RackConfig eight_modules() {
  const struct {
    std::uint8_t type, variant;
  } models[8] = {{10, 1}, {10, 3}, {17, 0}, {85, 1}, {34, 0}, {15, 0}, {12, 0}, {16, 0}};
  kvda::sim::RackConfig cfg;
  cfg.version = 3;
  for (int s = 0; s < 8; ++s) {
    cfg.slots[s].kind = kvda::sim::SlotKind::module;
    cfg.slots[s].type = models[s].type;
    cfg.slots[s].variant = models[s].variant;
    cfg.slots[s].serial = "BENCH-" + std::to_string(s);
  }
  return cfg;
}

void BM_InitEightModulesV3(benchmark::State &state) {
  kvda::sim::Rack rack(eight_modules());
  std::string error;
  if (!rack.start(kvda::sim::free_loopback_address(), &error)) {
    state.SkipWithError(("simulator: " + error).c_str());
    return;
  }
  if (kvda_init(kSamples, rack.address().c_str()) == nullptr) {
    state.SkipWithError(kvda_message);
    return;
  }
  kvda_close();
  for (auto _ : state) {
    if (kvda_init(kSamples, rack.address().c_str()) == nullptr) {
      state.SkipWithError(kvda_message);
      break;
    }
    state.PauseTiming();
    kvda_close();
    rack.clear_requests();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_InitEightModulesV3)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
