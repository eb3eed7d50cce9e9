// kvda_soak: a long run of the library at the rack's maximum rate (version 3, eight slots, the
// fastest clock) against the in-process simulated rack, with random stream faults switched every
// few seconds, sync requests and stream restarts. Every word the ring receives is checked
// against what the rack sent, and each stream's statistics against what the ring held. With
// --rack-version 2 the same for a version-2 rack (soak_v2.cpp).
//   kvda_soak [--minutes M] [--seed S] [--ring-log2 L] [--rack-version 2|3]  (default 60 min, 3)
// Exit status 0 when every check held.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "expected_stream.h"
#include "kvda.h"
#include "kvda/sim/rack.h"
#include "ring_checker.h"
#include "soak_v2.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvda::sim::Faults;
using kvda::sim::RackConfig;
using kvda::sim::Signal;

constexpr auto kFaultPeriod = std::chrono::seconds(5);
constexpr auto kSyncPeriod = std::chrono::milliseconds(500);
constexpr auto kProgressPeriod = std::chrono::seconds(60);

struct Options {
  double minutes = 60;
  unsigned seed = 1;
  int ring_log2 = 24;
  int version = 3;
};

bool parse(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char *v = argv[++i];
    if (a == "--minutes") {
      o->minutes = std::atof(v);
    } else if (a == "--seed") {
      o->seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (a == "--ring-log2") {
      o->ring_log2 = std::atoi(v);
    } else if (a == "--rack-version") {
      o->version = std::atoi(v);
    } else {
      return false;
    }
  }
  return o->minutes > 0 && o->ring_log2 >= 20 && o->ring_log2 <= 28 &&
         (o->version == 2 || o->version == 3);
}

// Eight modules that all run at the fastest clock (divisor 48): six 18-bit model 17s and two
// modules the clock decimates (10a and 34). Noise on every channel, so that every frame's codes
// differ and a word in the wrong place cannot pass; well inside range 0, so no code is 0.
RackConfig soak_rack() {
  RackConfig cfg;
  cfg.version = 3;
  for (int s = 0; s < 6; ++s) {
    cfg.slots[s].kind = kvda::sim::SlotKind::module;
    cfg.slots[s].type = 17;
    cfg.slots[s].serial = "SOAK17-" + std::to_string(s);
  }
  cfg.slots[6].kind = kvda::sim::SlotKind::module;
  cfg.slots[6].type = 10;
  cfg.slots[6].variant = 1;
  cfg.slots[6].serial = "SOAK10A-6";
  cfg.slots[7].kind = kvda::sim::SlotKind::module;
  cfg.slots[7].type = 34;
  cfg.slots[7].serial = "SOAK34-7";
  for (int s = 0; s < 8; ++s) {
    for (int c = 0; c < 32; ++c) {
      cfg.slots[s].signals[c] =
          s == 7 ? Signal{Signal::noise, 1.0, 0, 0.8} : Signal{Signal::noise, 6.0, 0, 0.1 * c};
    }
  }
  return cfg;
}

// Some of: loss, duplicates, reordering, oversize datagrams, status packets; each at a random
// rate. Faults that change what a packet holds beyond the rack's words (truncation) or where it
// lands (sequence jumps) are left to the fault matrix.
Faults random_faults(std::mt19937 &rng) {
  std::uniform_int_distribution<int> coin(0, 1);
  std::uniform_int_distribution<std::uint64_t> every(200, 5000);
  Faults f;
  if (coin(rng)) f.drop.every_n = every(rng);
  if (coin(rng)) f.duplicate.every_n = every(rng);
  if (coin(rng)) f.reorder.every_n = every(rng);
  if (coin(rng)) f.oversize_datagrams = std::uniform_int_distribution<std::size_t>(1, 300)(rng);
  if (coin(rng)) {
    f.status_every_n = every(rng);
    f.status_counters = {1, 2, 3, 4};
  }
  return f;
}

struct Totals {
  std::uint64_t streams = 0;
  kvda::soak::StreamTally ring;
  std::uint64_t lost = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t stat_mismatches = 0;  // streams whose statistics disagree with the ring
  std::uint64_t sync_requests = 0;
  std::uint64_t overruns = 0;
  std::uint64_t stop_failures = 0;
};

void add(kvda::soak::StreamTally &sum, const kvda::soak::StreamTally &t) {
  sum.packets += t.packets;
  sum.zero_packets += t.zero_packets;
  sum.words += t.words;
  sum.mismatches += t.mismatches;
  sum.sync_markers += t.sync_markers;
  sum.bad_markers += t.bad_markers;
}

double minutes_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count() / 60.0;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  if (!parse(argc, argv, &opt)) {
    std::fprintf(stderr,
                 "usage: %s [--minutes M] [--seed S] [--ring-log2 20..28] [--rack-version 2|3]\n",
                 argv[0]);
    return 2;
  }
  if (opt.version == 2) {
    RackConfig v2 = soak_rack();
    v2.version = 2;
    return kvda::soak::soak_v2(v2, opt.minutes, opt.seed, opt.ring_log2);
  }
  std::mt19937 rng(opt.seed);
  const RackConfig cfg = soak_rack();
  kvda::sim::Rack rack(cfg);
  std::string address, error;
  for (int attempt = 0; attempt < 20 && address.empty(); ++attempt) {
    const std::string ip = kvda::sim::free_loopback_address();
    if (rack.start(ip, &error)) address = ip;
  }
  if (address.empty()) {
    std::fprintf(stderr, "soak: cannot start the simulated rack: %s\n", error.c_str());
    return 1;
  }
  const int entries = 1 << opt.ring_log2;
  std::uint32_t *ring = kvda_init(entries, address.c_str());
  if (ring == nullptr) {
    std::fprintf(stderr, "soak: kvda_init: %s\n", kvda_message);
    return 1;
  }
  double base = 0;
  const int divisor = kvda_get_clock(&base, nullptr, nullptr);
  const kvda::soak::ExpectedStream expected(rack, cfg);
  const int wpp = expected.words_per_packet();
  std::printf(
      "soak: %.1f min at divisor %d (%.0f frames/s), slots 0x%02x, %d words/packet, "
      "ring %d words, seed %u\n",
      opt.minutes, divisor, base / divisor, rack.stream_mask(), wpp, entries, opt.seed);

  kvda::soak::RingChecker checker(ring, entries);
  Totals total;
  const auto t0 = Clock::now();
  const auto soak_end = t0 + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(opt.minutes * 60.0));
  auto next_progress = t0 + kProgressPeriod;
  std::uniform_int_distribution<int> stream_seconds(20, 120);

  while (Clock::now() < soak_end && total.overruns == 0) {
    checker.begin_stream(&expected, kvda_get_buffer_ptr());
    const std::uint32_t frames_before = static_cast<std::uint32_t>(kvda_get_frame_count());
    if (kvda_start() != 0) {
      std::fprintf(stderr, "soak: kvda_start: %s\n", kvda_message);
      break;
    }
    ++total.streams;
    const auto stream_end =
        std::min(soak_end, Clock::now() + std::chrono::seconds(stream_seconds(rng)));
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
        ++total.sync_requests;
        next_sync += kSyncPeriod;
      }
      const int end = kvda_get_buffer_ptr();
      const std::uint32_t f0 = static_cast<std::uint32_t>(kvda_get_frame_count());
      const long n = checker.read_up_to(end);
      const std::uint32_t f1 = static_cast<std::uint32_t>(kvda_get_frame_count());
      // What the receiver wrote while these words were read must not have reached them.
      const std::uint64_t written = static_cast<std::uint64_t>(f1 - f0) / 64 * (wpp + 4);
      if (written + static_cast<std::uint64_t>(n) >= static_cast<std::uint64_t>(entries)) {
        ++total.overruns;
        std::printf("soak: the reader fell a whole ring behind\n");
        break;
      }
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (now >= next_progress) {
        next_progress += kProgressPeriod;
        kvda::soak::StreamTally sum = total.ring;
        add(sum, checker.tally());
        std::printf("soak: %5.1f min: %llu packets (%llu zero), %llu mismatches\n",
                    minutes_since(t0), static_cast<unsigned long long>(sum.packets),
                    static_cast<unsigned long long>(sum.zero_packets),
                    static_cast<unsigned long long>(sum.mismatches));
        std::fflush(stdout);
      }
    }
    if (kvda_stop() != 0) {
      ++total.stop_failures;
      std::printf("soak: kvda_stop: %s\n", kvda_message);
    }
    checker.read_up_to(kvda_get_buffer_ptr());
    kvda_stats_t st{};
    kvda_get_stats(&st);
    const std::uint32_t frames = static_cast<std::uint32_t>(kvda_get_frame_count()) - frames_before;
    const kvda::soak::StreamTally &t = checker.tally();
    // Every packet the receiver processed, zero packets included, is in the ring once, and
    // every zero packet (told by its marker) stands for one counted loss.
    const bool stats_agree = static_cast<std::uint64_t>(st.packets) == t.packets &&
                             st.lost_packets == t.zero_packets &&
                             frames == static_cast<std::uint32_t>(64 * t.packets);
    if (!stats_agree) {
      ++total.stat_mismatches;
      std::printf(
          "soak: stream %llu: statistics packets %ld lost %u frames %u, ring packets %llu "
          "zero %llu\n",
          static_cast<unsigned long long>(total.streams), st.packets, st.lost_packets, frames,
          static_cast<unsigned long long>(t.packets),
          static_cast<unsigned long long>(t.zero_packets));
    }
    total.lost += st.lost_packets;
    total.out_of_order += st.out_of_order;
    add(total.ring, t);
  }

  const kvda::sim::StreamCounters rc = rack.counters();
  kvda_close();
  rack.stop();

  const kvda::soak::StreamTally &r = total.ring;
  std::printf(
      "soak: %.1f min, %llu streams, %llu packets read (%llu zero packets), %llu data "
      "words checked, %llu mismatches\n",
      minutes_since(t0), static_cast<unsigned long long>(total.streams),
      static_cast<unsigned long long>(r.packets), static_cast<unsigned long long>(r.zero_packets),
      static_cast<unsigned long long>(r.words), static_cast<unsigned long long>(r.mismatches));
  std::printf(
      "soak: statistics: lost %llu, out of order %llu; rack: %llu generated, %llu dropped "
      "by faults, %llu datagrams sent, %llu send errors\n",
      static_cast<unsigned long long>(total.lost),
      static_cast<unsigned long long>(total.out_of_order),
      static_cast<unsigned long long>(rc.packets_generated),
      static_cast<unsigned long long>(rc.packets_dropped),
      static_cast<unsigned long long>(rc.datagrams_sent),
      static_cast<unsigned long long>(rc.send_errors));
  std::printf(
      "soak: sync markers %llu for %llu requests, bad markers %llu, streams with "
      "disagreeing statistics %llu, reader overruns %llu, failed stops %llu\n",
      static_cast<unsigned long long>(r.sync_markers),
      static_cast<unsigned long long>(total.sync_requests),
      static_cast<unsigned long long>(r.bad_markers),
      static_cast<unsigned long long>(total.stat_mismatches),
      static_cast<unsigned long long>(total.overruns),
      static_cast<unsigned long long>(total.stop_failures));
  // A request made after a stream's last packet is served by the next stream's first one, or
  // by none after the last stream.
  const bool markers_ok = r.bad_markers == 0 && r.sync_markers <= total.sync_requests &&
                          r.sync_markers + 1 >= total.sync_requests;
  const bool pass = r.packets > 0 && r.mismatches == 0 && markers_ok &&
                    total.stat_mismatches == 0 && total.overruns == 0 && total.stop_failures == 0;
  std::printf("soak: %s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
