// Benchmarks of the simulator's stream generation: how many version-3 packets (eight 18-bit
// slots, sine signals) and version-2 datagrams it can encode per second, against the 15625
// packets per second that divisor 48 asks for in real time.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "eeprom_image.h"
#include "kvda/sim/rack.h"
#include "signals.h"
#include "slot_decode.h"
#include "stream_format.h"

namespace kvda::sim {
namespace {

std::array<SlotPlan, 8> eight_slots(uint8_t type) {
  std::array<SlotPlan, 8> plans{};
  for (int s = 0; s < 8; ++s) {
    SlotConfig cfg;
    cfg.kind = SlotKind::module;
    cfg.type = type;
    for (int c = 0; c < 32; ++c)
      cfg.signals[c] = Signal{Signal::sine, 3.0, 10.0 + c, 0.0};
    plans[s] = make_slot_plan(s, cfg, true_calibration(cfg), default_setup(hardware_model(cfg)));
  }
  return plans;
}

void BM_EncodeV3Packet(benchmark::State &state) {
  const std::array<SlotPlan, 8> slots = eight_slots(17);
  const Faults faults;
  std::vector<uint8_t> buf(kMaxV3Packet);
  uint64_t seq = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        encode_v3_packet(V3Layout{0xFF, 0}, slots, faults, seq, seq * 64, 48, buf.data()));
    ++seq;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["times_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / 15625.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeV3Packet);

void BM_EncodeV2Datagram(benchmark::State &state) {
  const std::array<SlotPlan, 8> slots = eight_slots(10);
  std::vector<uint8_t> buf(kMaxV2Datagram);
  uint64_t frame = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encode_v2_frames(slots, frame, 32, 192, buf.data()));
    frame += 32;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeV2Datagram);

}  // namespace
}  // namespace kvda::sim

BENCHMARK_MAIN();
