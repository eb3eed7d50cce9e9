// kvda_bench_throughput: the library's stream receiver under load on loopback, beside bare
// receive loops on the same datagrams: saturated rate, CPU time per datagram, loss at paced
// rates and the highest multiple of the rack's real-time rate it takes without loss.
#include <cstdio>
#include <memory>
#include <string>

#include "datagram_pool.h"
#include "options.h"
#include "receivers.h"
#include "replay_run.h"
#include "sim_run.h"
#include "stream_layout.h"

namespace kvda::bench {
namespace {

// The benchmark's sender poses as the rack from this address.
const char kRackIp[] = "127.0.0.1";

struct Row {
  const char *receiver;
  const char *source;
  double multiple;  // asked pace as a multiple of real time; 0: as fast as possible
  std::uint64_t sent;
  std::uint64_t received;
  double rate;           // received per second
  double cpu_per_dgram;  // seconds
  double cpu_share;      // of one CPU over the run
  bool has_stats;
  kvda_stats_t stats;
};

void print_header() {
  std::printf("  %-9s %-6s %6s %10s %10s %10s %7s %8s %6s %6s %8s %6s\n", "receiver", "source",
              "pace", "sent", "received", "rate/s", "x max", "loss", "stats", "late", "cpu/dg",
              "cpu%");
}

void print_row(const Row &r, double max_rate) {
  char pace[16];
  if (r.multiple > 0) {
    std::snprintf(pace, sizeof pace, "x%g", r.multiple);
  } else {
    std::snprintf(pace, sizeof pace, "max");
  }
  const std::uint64_t loss = r.sent > r.received ? r.sent - r.received : 0;
  char lost[16] = "-", late[16] = "-";
  if (r.has_stats) {
    std::snprintf(lost, sizeof lost, "%u", r.stats.lost_packets);
    std::snprintf(late, sizeof late, "%u", r.stats.out_of_order);
  }
  std::printf("  %-9s %-6s %6s %10llu %10llu %10.0f %7.2f %8llu %6s %6s %6.2fus %5.1f%%\n",
              r.receiver, r.source, pace, static_cast<unsigned long long>(r.sent),
              static_cast<unsigned long long>(r.received), r.rate, r.rate / max_rate,
              static_cast<unsigned long long>(loss), lost, late, 1e6 * r.cpu_per_dgram,
              100 * r.cpu_share);
}

Row make_row(const Receiver &receiver, const char *source, double multiple, const RunResult &r,
             bool *ok) {
  if (!r.ok) {
    std::printf("  %s: %s\n", receiver.name(), r.error.c_str());
    *ok = false;
  }
  // Paced runs: what arrived over the time it was sent in; otherwise the measured rate.
  const double rate = multiple > 0 && r.window_seconds > 0
                          ? static_cast<double>(r.received) / r.window_seconds
                          : r.rate;
  return Row{receiver.name(),
             source,
             multiple,
             r.send.sent,
             r.received,
             rate,
             r.cpu_per_datagram(),
             r.wall_seconds > 0 ? r.cpu_seconds / r.wall_seconds : 0,
             receiver.has_stats(),
             r.final_count.stats};
}

Row replay_row(const Options &o, Receiver &receiver, DatagramPool &pool, const StreamLayout &layout,
               double multiple, bool *ok) {
  SendPlan plan;
  plan.source_ip = kRackIp;
  plan.rate = multiple > 0 ? multiple * realtime_rate(layout) : 0;
  plan.seconds = o.seconds;
  plan.segmented = o.segmented;
  return make_row(receiver, "replay", multiple, replay_run(receiver, pool, layout, plan), ok);
}

Row backlog_row(const Options &o, Receiver &receiver, DatagramPool &pool,
                const StreamLayout &layout, bool *ok) {
  return make_row(receiver, "queue", 0, backlog_run(receiver, pool, layout, kRackIp, o.backlog),
                  ok);
}

Row sim_row(const StreamLayout &layout, bool realtime, double seconds, int ring_words, bool *ok) {
  const SimRunResult r = sim_run(layout, realtime, seconds, ring_words);
  if (!r.ok) {
    std::printf("  library (simulated rack): %s\n", r.error.c_str());
    *ok = false;
  } else {
    std::printf(
        "  simulated rack: divisor %d, decimated slots 0x%02x, %llu data datagrams sent "
        "(%llu send errors), reader consumed %llu words\n",
        r.divisor, r.decimated, static_cast<unsigned long long>(r.sent.packets_sent),
        static_cast<unsigned long long>(r.sent.send_errors),
        static_cast<unsigned long long>(r.words_read));
  }
  const double s = r.stream_seconds;
  return Row{"library",
             "sim",
             realtime ? 1.0 : 0.0,
             r.sent.packets_sent,
             r.received,
             s > 0 ? static_cast<double>(r.received) / s : 0,
             r.received != 0 ? r.cpu_seconds / static_cast<double>(r.received) : 0,
             s > 0 ? r.cpu_seconds / s : 0,
             true,
             r.stats};
}

bool loss_free(const Row &r) {
  return r.sent != 0 && r.received == r.sent &&
         (!r.has_stats || (r.stats.lost_packets == 0 && r.stats.out_of_order == 0));
}

bool run_layout(const Options &o, const StreamLayout &layout) {
  const double max_rate = realtime_rate(layout);
  std::printf(
      "\nlayout %s: version %d, slots 0x%02x, decimated 0x%02x, divisor %d, real time "
      "%.1f datagrams/s\n",
      layout.name.c_str(), layout.version, layout.mask(), layout.decimated_mask(), layout.divisor,
      max_rate);
  const bool replay = o.source != "sim";
  const bool sim = o.source != "replay";
  DatagramPool pool(layout);
  auto library = make_library_receiver(o.ring_words, kRackIp);
  auto bare = make_bare_receiver(false);
  auto bare_mmsg = make_bare_receiver(true);
  bool ok = true;
  print_header();

  if (o.mode == "saturate") {
    if (replay) {
      // The sender as fast as it goes: the receivers keep up or lose datagrams.
      const Row lib = replay_row(o, *library, pool, layout, 0, &ok);
      print_row(lib, max_rate);
      const Row b = replay_row(o, *bare, pool, layout, 0, &ok);
      print_row(b, max_rate);
      print_row(replay_row(o, *bare_mmsg, pool, layout, 0, &ok), max_rate);
      // A queue of datagrams waiting: each receiver empties it as fast as it can.
      const Row qlib = backlog_row(o, *library, pool, layout, &ok);
      print_row(qlib, max_rate);
      const Row qb = backlog_row(o, *bare, pool, layout, &ok);
      print_row(qb, max_rate);
      print_row(backlog_row(o, *bare_mmsg, pool, layout, &ok), max_rate);
      std::printf(
          "  library / bare recv: %.3f streamed, %.3f from the queue; library CPU per "
          "datagram %.2f us (bare %.2f us) from the queue\n",
          b.rate > 0 ? lib.rate / b.rate : 0, qb.rate > 0 ? qlib.rate / qb.rate : 0,
          1e6 * qlib.cpu_per_dgram, 1e6 * qb.cpu_per_dgram);
    }
    if (sim) print_row(sim_row(layout, false, o.seconds, o.ring_words, &ok), max_rate);
    return ok;
  }

  if (o.mode == "queue") {
    const Row qlib = backlog_row(o, *library, pool, layout, &ok);
    print_row(qlib, max_rate);
    const Row qb = backlog_row(o, *bare, pool, layout, &ok);
    print_row(qb, max_rate);
    print_row(backlog_row(o, *bare_mmsg, pool, layout, &ok), max_rate);
    std::printf("  library / bare recv from the queue: %.3f\n",
                qb.rate > 0 ? qlib.rate / qb.rate : 0);
    return ok;
  }

  if (o.mode == "paced") {
    for (const double m : o.multiples) {
      if (sim && m == 1) print_row(sim_row(layout, true, o.seconds, o.ring_words, &ok), max_rate);
      if (replay) {
        const Row lib = replay_row(o, *library, pool, layout, m, &ok);
        print_row(lib, max_rate);
        print_row(replay_row(o, *bare, pool, layout, m, &ok), max_rate);
        std::printf("  library at x%g: %s\n", m, loss_free(lib) ? "no loss" : "LOSS");
      }
    }
    return ok;
  }

  // sweep: the highest multiple up to which every run was loss-free, for each receiver
  double best_library = 0, best_bare = 0;
  bool library_clean = true, bare_clean = true;
  for (const double m : o.multiples) {
    const Row lib = replay_row(o, *library, pool, layout, m, &ok);
    print_row(lib, max_rate);
    const Row b = replay_row(o, *bare, pool, layout, m, &ok);
    print_row(b, max_rate);
    library_clean = library_clean && loss_free(lib);
    bare_clean = bare_clean && loss_free(b);
    if (library_clean) best_library = m;
    if (bare_clean) best_bare = m;
  }
  std::printf("  loss-free up to x%g (library) and x%g (bare recv) of %.1f datagrams/s\n",
              best_library, best_bare, max_rate);
  return ok;
}

}  // namespace
}  // namespace kvda::bench

int main(int argc, char **argv) {
  kvda::bench::Options o;
  std::string error;
  if (!kvda::bench::parse_options(argc, argv, &o, &error)) {
    std::fputs(error.c_str(), stderr);
    return 2;
  }
  if (o.mode == "paced" && o.source == "sim") {
    for (const double m : o.multiples) {
      if (m != 1) {
        std::fputs("the simulated rack paces in real time only: --multiple=1\n", stderr);
        return 2;
      }
    }
  }
  std::printf("mode %s, stream %s, %g s per run, ring %d words, sources %s\n", o.mode.c_str(),
              o.stream.c_str(), o.seconds, o.ring_words, o.source.c_str());
  std::printf(
      "sources: replay = the benchmark's sender with the simulator's datagrams (%s), queue = a\n"
      "backlog of %llu of them waiting in the socket, sim = the simulated rack itself through\n"
      "kvda_init/kvda_start. loss = sent - received; stats/late = the library's lost_packets\n"
      "and out_of_order; cpu/dg and cpu%% = the receiving thread's CPU time per datagram and\n"
      "its share of one CPU; x max = rate over the rack's real-time rate.\n",
      o.segmented ? "segmented sends" : "sendmmsg", static_cast<unsigned long long>(o.backlog));
  bool ok = true;
  for (const std::string &name : o.layouts) {
    kvda::bench::StreamLayout layout;
    if (!kvda::bench::find_layout(name, &layout)) {
      std::fprintf(stderr, "unknown layout %s\n", name.c_str());
      return 2;
    }
    ok = kvda::bench::run_layout(o, layout) && ok;
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}
