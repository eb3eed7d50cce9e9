// The recorder's writer alone, fed as fast as it takes them with one second of the full rack's
// blocks (eight 18-bit slots of 16 channels at 1,000,000 frames/s, each channel a sine like the
// simulator's): how many times real time each format and compression manages with the worker
// threads this process may use, without a rack or its receiver competing for the CPUs.
// x_real_time is seconds of data per second of wall time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "recorder.h"
#include "writer.h"

namespace kvda::tool {
namespace {

constexpr uint64_t kBlockFrames = 4096;
constexpr uint64_t kFrames = 1000000;  // one second

RecordingInfo full_rack() {
  RecordingInfo info;
  info.identification = "RT_RACK_v3. bench";
  info.divisor = 48;
  info.frame_rate = 1e6;
  for (int s = 0; s < 8; ++s) {
    SlotLayout l;
    l.slot = s;
    l.type = 17;
    l.model = "kvda17";
    l.adc_bits = 18;
    l.channels = 16;
    l.max_channels = 16;
    l.sample_rate = 62500;
    for (int c = 0; c < 16; ++c) {
      ChannelSetting ch;
      ch.lo = -10.24f;
      ch.hi = 10.24f;
      ch.scale = 20.48f / 262144;
      ch.offset = -10.24f;
      l.channel.push_back(ch);
    }
    info.slots.push_back(l);
  }
  return info;
}

// Range 0's sine of the simulator's new modules: a quarter of the range at 5 + 2.5 c Hz.
std::vector<reader::Block> one_second(const RecordingInfo &info) {
  std::vector<reader::Block> blocks;
  for (uint64_t first = 0; first < kFrames; first += kBlockFrames) {
    reader::Block b;
    b.first_frame = first;
    b.frames = std::min(kBlockFrames, kFrames - first);
    for (size_t s = 0; s < info.slots.size(); ++s) {
      reader::SlotRows r;
      r.first_row = first / 16;
      r.rows = static_cast<size_t>((b.frames + 15) / 16);
      for (uint64_t row = r.first_row; row < r.first_row + r.rows; ++row) {
        for (int c = 0; c < 16; ++c) {
          const double v = 2.56 * std::sin(2 * M_PI * (5 + 2.5 * c) * row / 62500.0 + s);
          r.codes.push_back(static_cast<uint32_t>(std::lround((v + 10.24) / 20.48 * 262144)));
        }
      }
      b.slots.push_back(std::move(r));
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

void write_second(benchmark::State &state, Format format, Compression compression) {
  const RecordingInfo info = full_rack();
  const std::vector<reader::Block> second = one_second(info);
  const std::string path = "/tmp/kvda-bench-writer-" + std::to_string(getpid()) +
                           (format == Format::csv ? ".csv" : ".h5");
  WriterOptions options;
  options.compression = compression;
  options.overwrite = true;
  const int threads = default_worker_threads();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<reader::Block> blocks = second;
    state.ResumeTiming();
    WorkPool pool(threads);
    Recorder recorder(open_writer(format, path, info, options, pool), pool, info.frame_rate,
                      size_t{1} << 30);
    for (reader::Block &b : blocks)
      recorder.push(std::move(b));
    Outcome out;
    out.frames = kFrames;
    recorder.finish(out);
  }
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
  std::remove(path.c_str());
  for (int s = 0; s < 8; ++s)
    std::remove(csv_slot_file(path, s).c_str());
  std::remove(csv_markers_file(path).c_str());
}

void Hdf5Fast(benchmark::State &s) {
  write_second(s, Format::hdf5, Compression::fast);
}
void Hdf5Small(benchmark::State &s) {
  write_second(s, Format::hdf5, Compression::small);
}
void Hdf5None(benchmark::State &s) {
  write_second(s, Format::hdf5, Compression::none);
}
void Csv(benchmark::State &s) {
  write_second(s, Format::csv, Compression::fast);
}
BENCHMARK(Hdf5Fast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Hdf5Small)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Hdf5None)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Csv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kvda::tool
