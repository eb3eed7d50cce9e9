// The version-2 soak's run: streams of random length with random faults, every frame of the
// ring checked against the rack's, every gap told exactly by its GAP pairs, and each stream's
// statistics against what the ring held.
#include "soak_v2.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "expected_v2.h"
#include "kvda.h"
#include "ring_checker_v2.h"

namespace kvda::soak {

namespace {

using Clock = std::chrono::steady_clock;
using kvda::sim::Faults;

constexpr int kDivisor = 1920;  // 25000 frames per second
// A full-length stream lasts 10 to 60 seconds and so meets about 2 to 12 fault settings; a
// 10-second one gets them at 0 and 5 seconds.
constexpr auto kFaultPeriod = std::chrono::seconds(5);
constexpr auto kSyncPeriod = std::chrono::milliseconds(500);

// Some of: loss, repeats, reordering, junk words after each datagram; each at a random rate.
Faults random_faults(std::mt19937 &rng) {
  std::uniform_int_distribution<int> coin(0, 1);
  std::uniform_int_distribution<std::uint64_t> every(50, 1000);
  Faults f;
  if (coin(rng)) f.drop.every_n = every(rng);
  if (coin(rng)) f.duplicate.every_n = every(rng);
  if (coin(rng)) f.reorder.every_n = every(rng);
  // The second toss is drawn only when the first succeeds, so junk words come in about one setting
  // in four. Doubling keeps their count even, from 2 to 40.
  if (coin(rng) && coin(rng)) {
    f.oversize_datagrams = 2 * std::uniform_int_distribution<std::size_t>(1, 20)(rng);
  }
  return f;
}

double minutes_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count() / 60.0;
}

}  // namespace

int soak_v2(const kvda::sim::RackConfig &cfg, double minutes, unsigned seed, int ring_log2) {
  std::mt19937 rng(seed);
  kvda::sim::Rack rack(cfg);
  std::string address, error;
  // The address stays empty until a start succeeds, so it both ends the loop and marks failure.
  // Each attempt picks a new one, as another process can take an address before the rack starts on
  // it.
  for (int attempt = 0; attempt < 20 && address.empty(); ++attempt) {
    const std::string ip = kvda::sim::free_loopback_address();
    if (rack.start(ip, &error)) address = ip;
  }
  if (address.empty()) {
    std::fprintf(stderr, "soak v2: cannot start the simulated rack: %s\n", error.c_str());
    return 1;
  }
  const int entries = 1 << ring_log2;
  std::uint32_t *ring = kvda_init(entries, address.c_str());
  if (ring == nullptr) {
    std::fprintf(stderr, "soak v2: kvda_init: %s\n", kvda_message);
    return 1;
  }
  if (kvda_set_clock_divisor(kDivisor) != 0) {
    std::fprintf(stderr, "soak v2: kvda_set_clock_divisor: %s\n", kvda_message);
    return 1;
  }
  RingCheckerV2 checker(ring, entries);
  std::printf("soak v2: %.1f min at divisor %d, ring %d words, seed %u\n", minutes, kDivisor,
              entries, seed);

  V2Tally sum;
  std::uint64_t streams = 0, stat_mismatches = 0, stop_failures = 0, requests = 0;
  const auto t0 = Clock::now();
  const auto soak_end = t0 + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(minutes * 60.0));
  std::uniform_int_distribution<int> stream_seconds(10, 60);
  bool ok = true;
  while (Clock::now() < soak_end && ok) {
    // Frame count and write index are both taken before the start to mark where this stream
    // begins; taken later, they could already be past its first frames.
    const std::uint32_t frames_before = static_cast<std::uint32_t>(kvda_get_frame_count());
    const int start = kvda_get_buffer_ptr();
    if (kvda_start() != 0) {
      std::fprintf(stderr, "soak v2: kvda_start: %s\n", kvda_message);
      return 1;
    }
    // The slot blocks and the clock are on the rack once the stream runs.
    const ExpectedV2 expected(rack, cfg);
    // The checker gets the address of an object that lives for one pass of the outer loop, so all
    // reads against it must be done before that pass ends.
    checker.begin_stream(&expected, start);
    ++streams;
    const auto stream_end =
        std::min(soak_end, Clock::now() + std::chrono::seconds(stream_seconds(rng)));
    // Faults are first set in the first pass of the loop, a sync marker first requested half a
    // second later. Both deadlines then advance by their period, not from the current time, so a
    // late pass does not shift the schedule.
    auto next_fault = Clock::now();
    auto next_sync = Clock::now() + kSyncPeriod;
    while (Clock::now() < stream_end) {
      const auto now = Clock::now();
      if (now >= next_fault) {
        rack.set_faults(random_faults(rng));
        next_fault += kFaultPeriod;
      }
      if (now >= next_sync) {
        kvda_sync_frame_request();
        ++requests;
        next_sync += kSyncPeriod;
      }
      // With nothing new to read the loop rests 2 ms, about 50 frames at this rate; otherwise it
      // reads on at once to keep up with the ring's writer.
      if (checker.read_up_to(kvda_get_buffer_ptr()) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    if (kvda_stop() != 0) {
      ++stop_failures;
      std::printf("soak v2: kvda_stop: %s\n", kvda_message);
    }
    rack.set_faults(Faults{});
    // Frames that arrived between the loop's last read and the stop are still in the ring; without
    // this read the tally would fall short of the library's frame count.
    checker.read_up_to(kvda_get_buffer_ptr());
    kvda_stats_t st{};
    kvda_get_stats(&st);
    // Unsigned 32-bit subtraction stays right when the count wraps: from 4294967290 to 10 gives 16
    // frames.
    const std::uint32_t frames = static_cast<std::uint32_t>(kvda_get_frame_count()) - frames_before;
    const V2Tally &t = checker.tally();
    // The frames published are those read; every frame the ring's gap pairs tell is counted,
    // as whole lost datagrams or as lost words.
    const bool agree = frames == t.frames && st.status3 % 10 == 0 &&
                       t.missing == 32ull * st.lost_packets + st.status3 / 10;
    // A lost datagram stands for 32 frames, and status3 counts ten for each frame lost as words.
    // With 3 lost packets and status3 at 40, the ring must tell 3 * 32 + 4 = 100 missing frames; a
    // status3 of 45 disagrees whatever the ring tells.
    if (!agree) {
      ++stat_mismatches;
      std::printf(
          "soak v2: stream %llu: frames %u (ring %llu), lost %u, status3 %u, ring missing %llu\n",
          static_cast<unsigned long long>(streams), frames,
          static_cast<unsigned long long>(t.frames), st.lost_packets, st.status3,
          static_cast<unsigned long long>(t.missing));
    }
    sum.frames += t.frames;
    sum.missing += t.missing;
    sum.unknown_gaps += t.unknown_gaps;
    sum.mismatches += t.mismatches;
    sum.sync_markers += t.sync_markers;
    sum.bad_markers += t.bad_markers;
    // Only a wrong frame ends the soak early. Disagreeing statistics, unknown gaps, bad markers
    // and failed stops let it run on and fail the verdict at the end.
    ok = t.mismatches == 0;
  }
  kvda_close();
  rack.stop();
  std::printf(
      "soak v2: %.1f min, %llu streams, %llu frames read, %llu told missing, %llu gaps of "
      "unknown length, %llu mismatches, %llu sync markers (%llu requests), %llu bad markers, "
      "%llu streams with disagreeing statistics, %llu failed stops\n",
      minutes_since(t0), static_cast<unsigned long long>(streams),
      static_cast<unsigned long long>(sum.frames), static_cast<unsigned long long>(sum.missing),
      static_cast<unsigned long long>(sum.unknown_gaps),
      static_cast<unsigned long long>(sum.mismatches),
      static_cast<unsigned long long>(sum.sync_markers), static_cast<unsigned long long>(requests),
      static_cast<unsigned long long>(sum.bad_markers),
      static_cast<unsigned long long>(stat_mismatches),
      static_cast<unsigned long long>(stop_failures));
  // Requiring at least one frame keeps a run that read nothing, such as one of zero minutes, from
  // passing on empty counters.
  const bool pass = sum.frames > 0 && sum.mismatches == 0 && sum.unknown_gaps == 0 &&
                    sum.bad_markers == 0 && stat_mismatches == 0 && stop_failures == 0;
  std::printf("soak v2: %s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}

}  // namespace kvda::soak
