// Duration of writing a model-10 EEPROM image (1040 bytes: nine 128-byte chunks) back to the
// simulated rack, next to its floor of eight 5 ms pauses after the full chunks; the rest is the
// nine request/reply exchanges over loopback.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "kvda.h"
#include "kvda/sim/rack.h"

namespace {

constexpr int kSamples = 1 << 20;

void BM_WriteEeprom(benchmark::State &state) {
  kvda::sim::RackConfig cfg;
  cfg.slots[0].kind = kvda::sim::SlotKind::module;
  cfg.slots[0].type = 10;
  cfg.slots[0].serial = "BENCH10";
  kvda::sim::Rack rack(cfg);
  std::string error;
  if (!rack.start(kvda::sim::free_loopback_address(), &error)) {
    state.SkipWithError(("simulator: " + error).c_str());
    return;
  }
  if (kvda_init(kSamples, rack.address().c_str()) == nullptr) {
    state.SkipWithError(kvda_message);
    return;
  }
  const std::uint16_t word = 0;
  for (auto _ : state) {
    if (kvda_write_eeprom(0) != 0) {
      state.SkipWithError("kvda_write_eeprom failed");
      break;
    }
    // The rack server takes a write-back after any other request as starting at offset 0.
    state.PauseTiming();
    kvda_write_regs(12, 1, &word);
    rack.clear_requests();
    state.ResumeTiming();
  }
  state.counters["floor_ms"] = 8 * 5.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1040);
  kvda_close();
}

BENCHMARK(BM_WriteEeprom)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
