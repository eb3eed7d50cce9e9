// Averaging calibrated values of a few slots over a stretch of frames.
#include "slot_means.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "errors.h"
#include "kvda.h"
#include "kvda/reader.h"

namespace kvda::tool {
namespace {

using Clock = std::chrono::steady_clock;
// The wait covers the stretch itself as well as the start, so the `seconds` given to slot_means
// has to stay well below this.
constexpr double kMaxWait = 5.0;  // seconds for the stretch to arrive

struct Sums {
  std::vector<double> total;
  std::vector<uint64_t> count;
};

void add(const reader::SlotRows &rows, size_t channels, Sums &sums) {
  // Values lie row after row with the channels side by side: with 4 channels, value 6 belongs to
  // channel 2 of row 1. With no channels the loop body never runs, so the modulo never divides by
  // zero.
  for (size_t i = 0; i < rows.rows * channels; ++i) {
    const float v = rows.values[i];
    if (std::isnan(v)) continue;  // missing
    sums.total[i % channels] += v;
    ++sums.count[i % channels];
  }
}

}  // namespace

std::map<int, std::vector<double>> slot_means(const Session &session, const std::vector<int> &slots,
                                              double seconds) {
  const RackInfo rack = read_rack_info(session);
  reader::Layout layout;
  try {
    layout = reader::library_layout(rack.rack_version, session.ring_samples());
  } catch (const reader::Error &e) {
    throw Failure(e.what());
  }
  reader::ReaderOptions options;
  const uint64_t frames = static_cast<uint64_t>(layout.frame_rate * seconds);
  // Rounds up to whole groups of 64 frames, with at least one group even for a tiny stretch: 1000
  // frames give 15 + 1 groups, so 1024.
  options.frame_limit = (frames / 64 + 1) * 64;
  reader::Reader reader(layout, reader::RingAccess::library(session.ring(), session.ring_samples()),
                        options);
  std::map<size_t, Sums> sums;  // by place in the layout
  for (size_t i = 0; i < layout.slots.size(); ++i) {
    for (int s : slots) {
      // A requested slot that the layout lacks gets no entry here and so none in the result; a
      // slot listed twice only resets the same entry.
      if (layout.slots[i].slot != s) continue;
      const size_t n = static_cast<size_t>(layout.slots[i].channels);
      sums[i] = Sums{std::vector<double>(n, 0), std::vector<uint64_t>(n, 0)};
    }
  }
  reader.begin();
  if (kvda_start() < 0) throw library_failure("cannot start acquisition");
  const Clock::time_point start = Clock::now();
  reader::Block block;
  const auto take = [&] {
    for (auto &[i, s] : sums)
      add(block.slots[i], static_cast<size_t>(layout.slots[i].channels), s);
  };
  while (!reader.done() && std::chrono::duration<double>(Clock::now() - start).count() < kMaxWait) {
    if (reader.next(&block)) {
      take();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Taken before the stop, so blocks drained afterwards add to the sums but cannot turn a timeout
  // into success. The failure is thrown only after kvda_stop, so a timeout does not leave
  // acquisition running.
  const bool complete = reader.done();
  if (kvda_stop() < 0) throw library_failure("cannot stop acquisition");
  while (reader.drain(&block))
    take();
  if (!complete) throw Failure("no data from the rack while measuring the channels' means");
  std::map<int, std::vector<double>> means;
  for (const auto &[i, s] : sums) {
    std::vector<double> &m = means[layout.slots[i].slot];
    for (size_t c = 0; c < s.total.size(); ++c) {
      m.push_back(s.count[c] ? s.total[c] / static_cast<double>(s.count[c])
                             : std::numeric_limits<double>::quiet_NaN());
    }
  }
  return means;
}

}  // namespace kvda::tool
