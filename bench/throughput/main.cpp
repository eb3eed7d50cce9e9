// kvda_bench_throughput: the library's stream receiver under load on loopback, beside bare
// receive loops on the same datagrams: saturated rate, CPU time per datagram, loss at paced
// rates and the highest multiple of the rack's real-time rate it takes without loss.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "datagram_pool.h"
#include "latency_probe.h"
#include "network/receive_batch.h"
#include "options.h"
#include "receivers.h"
#include "replay_run.h"
#include "sim_run.h"
#include "stream_layout.h"
#include "thread_util.h"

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
  long long burst;              // paced replay: the sender's largest backlog in datagrams; -1: none
  long long receiver_steal_ms;  // replay: steal time of the receiver's and the sender's CPU
  long long sender_steal_ms;
  bool has_latency;
  LatencyFigures latency;
};

// Version 3 counts late packets (out_of_order); version 2 has none but counts the words of
// frame-counter gaps that are no whole number of datagrams (status3).
void print_header(int version) {
  std::printf("  %-9s %-6s %6s %10s %10s %10s %7s %8s %6s %6s %6s %8s %6s\n", "receiver", "source",
              "pace", "sent", "received", "rate/s", "x max", "loss", "stats",
              version >= 3 ? "late" : "words", "burst", "cpu/dg", "cpu%");
}

void print_row(const Row &r, double max_rate, int version) {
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
    std::snprintf(late, sizeof late, "%u", version >= 3 ? r.stats.out_of_order : r.stats.status3);
  }
  char burst[24] = "-";
  if (r.burst >= 0) std::snprintf(burst, sizeof burst, "%lld", r.burst);
  char steal[48] = "-";
  if (r.receiver_steal_ms >= 0 && r.sender_steal_ms >= 0) {
    std::snprintf(steal, sizeof steal, "%lld/%lld", r.receiver_steal_ms, r.sender_steal_ms);
  }
  std::printf("  %-9s %-6s %6s %10llu %10llu %10.0f %7.2f %8llu %6s %6s %6s %6.2fus %5.1f%% %9s\n",
              r.receiver, r.source, pace, static_cast<unsigned long long>(r.sent),
              static_cast<unsigned long long>(r.received), r.rate, r.rate / max_rate,
              static_cast<unsigned long long>(loss), lost, late, burst, 1e6 * r.cpu_per_dgram,
              100 * r.cpu_share, steal);
  if (r.has_latency) {
    std::printf(
        "  %-9s publication latency: median %.0f us, p99 %.0f us, max %.0f us over %zu"
        " datagrams (probe polls every %.0f us)\n",
        r.receiver, r.latency.median_us, r.latency.p99_us, r.latency.max_us, r.latency.samples,
        r.latency.poll_us);
  }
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
             r.final_count.stats,
             multiple > 0 ? static_cast<long long>(r.send.largest_backlog) : -1,
             r.receiver_steal_ms,
             r.sender_steal_ms,
             r.has_latency,
             r.latency};
}

Row replay_row(const Options &o, Receiver &receiver, DatagramPool &pool, const StreamLayout &layout,
               double multiple, bool *ok) {
  SendPlan plan;
  plan.source_ip = kRackIp;
  plan.rate = multiple > 0 ? multiple * realtime_rate(layout) : 0;
  plan.seconds = o.seconds;
  plan.segmented = o.segmented;
  plan.cpu = o.sender_cpu;
  return make_row(receiver, "replay", multiple,
                  replay_run(receiver, pool, layout, plan, o.receiver_cpu, o.latency), ok);
}

Row sim_row(const StreamLayout &layout, bool realtime, double seconds, int ring_words, bool *ok) {
  const SimRunResult r = sim_run(layout, realtime, seconds, ring_words);
  if (!r.ok) {
    std::printf("  library (simulated rack): %s\n", r.error.c_str());
    *ok = false;
  } else {
    StreamLayout ran = layout;
    ran.divisor = r.divisor;
    std::printf(
        "  simulated rack: divisor %d (real time %.1f datagrams/s), decimated slots 0x%02x, %llu "
        "data datagrams sent (%llu send errors), reader consumed %llu words\n",
        r.divisor, realtime_rate(ran), r.decimated,
        static_cast<unsigned long long>(r.sent.packets_sent),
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
             r.stats,
             -1,
             -1,
             -1,
             false,
             {}};
}

// Everything sent arrived and the library counted no disturbance at all (the benchmark's
// streams carry no status packets, so even the rack counters stay 0).
bool loss_free(const Row &r) {
  const kvda_stats_t &s = r.stats;
  return r.sent != 0 && r.received == r.sent &&
         (!r.has_stats || (s.lost_packets == 0 && s.out_of_order == 0 && s.status1 == 0 &&
                           s.status2 == 0 && s.status3 == 0 && s.status4 == 0));
}

// A kind of run, repeated: each round runs every receiver once, so that the receivers share
// whatever else the machine is doing at the time.
struct Series {
  std::vector<std::vector<Row>> rows;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double median_rate(const std::vector<Row> &rows) {
  std::vector<double> v;
  for (const Row &r : rows)
    v.push_back(r.rate);
  return median(v);
}

double median_cpu(const std::vector<Row> &rows) {
  std::vector<double> v;
  for (const Row &r : rows)
    v.push_back(r.cpu_per_dgram);
  return median(v);
}

// Prints the medians of a series: each receiver's rate and CPU time per datagram, and the
// library's CPU per datagram over each bare loop's, the receivers having run side by side in the
// same rounds. A receiver that took everything sent in every round ran at the sender's pace:
// its rate says what the sender managed, not what the receiver could take.
void print_summary(const char *what, const std::vector<Receiver *> &receivers, const Series &s,
                   double max_rate) {
  std::printf("  %s, median of %zu:", what, s.rows.empty() ? 0 : s.rows[0].size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const double rate = median_rate(s.rows[i]);
    bool sender_bound = !s.rows[i].empty();
    for (const Row &r : s.rows[i])
      sender_bound = sender_bound && r.sent != 0 && r.received >= r.sent;
    std::printf(" %s %.0f/s (x%.1f%s, %.2f us/dg)%s", receivers[i]->name(), rate, rate / max_rate,
                sender_bound ? ", sender-limited" : "", 1e6 * median_cpu(s.rows[i]),
                i + 1 < receivers.size() ? ";" : "");
  }
  std::printf("\n");
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (!receivers[i]->has_stats()) continue;
    const double lib = median_cpu(s.rows[i]);
    // A lost datagram costs the library a zero packet, which the bare loops never decode: its
    // CPU time per packet written (datagrams and zero packets) tells how much of its figure
    // that is.
    std::vector<double> per_packet;
    for (const Row &r : s.rows[i]) {
      const double packets = static_cast<double>(r.stats.packets);
      if (packets > 0)
        per_packet.push_back(r.cpu_per_dgram * static_cast<double>(r.received) / packets);
    }
    if (!per_packet.empty()) {
      std::printf("  %s per packet written (zero packets of lost ones included): %.2f us\n",
                  receivers[i]->name(), 1e6 * median(per_packet));
    }
    std::printf("  cpu/dg %s over:", receivers[i]->name());
    for (std::size_t j = 0; j < receivers.size(); ++j) {
      if (j == i) continue;
      const double bare = median_cpu(s.rows[j]);
      std::printf(" %s %.3f", receivers[j]->name(), bare > 0 ? lib / bare : 0);
    }
    std::printf("\n");
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    std::vector<double> median_lat, p99_lat;
    for (const Row &r : s.rows[i]) {
      if (!r.has_latency || r.latency.samples == 0) continue;
      median_lat.push_back(r.latency.median_us);
      p99_lat.push_back(r.latency.p99_us);
    }
    if (median_lat.empty()) continue;
    std::printf(
        "  %s publication latency, median over rounds: median %.0f us, p99 %.0f us"
        " (p99 from %.0f to %.0f us)\n",
        receivers[i]->name(), median(median_lat), median(p99_lat),
        *std::min_element(p99_lat.begin(), p99_lat.end()),
        *std::max_element(p99_lat.begin(), p99_lat.end()));
  }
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
  std::vector<std::unique_ptr<Receiver>> owned;
  for (const std::string &name : o.receivers) {
    if (name == "library") owned.push_back(make_library_receiver(o.ring_words, kRackIp));
    if (name != "library") owned.push_back(make_bare_receiver(name, o.ring_words));
  }
  std::vector<Receiver *> receivers;
  for (auto &r : owned)
    receivers.push_back(r.get());
  bool ok = true;
  print_header(layout.version);

  // Runs `make` for every receiver, o.repeat times over, printing each row.
  auto series = [&](auto make) {
    Series s;
    s.rows.resize(receivers.size());
    for (int round = 0; round < o.repeat; ++round) {
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        s.rows[i].push_back(make(*receivers[i]));
        print_row(s.rows[i].back(), max_rate, layout.version);
      }
    }
    return s;
  };

  if (o.mode == "saturate") {
    if (replay) {
      // The sender as fast as it goes: the receivers keep up or lose datagrams.
      const Series s = series([&](Receiver &r) { return replay_row(o, r, pool, layout, 0, &ok); });
      print_summary("sender at full speed", receivers, s, max_rate);
    }
    if (sim) {
      for (int round = 0; round < o.repeat; ++round) {
        print_row(sim_row(layout, false, o.seconds, o.ring_words, &ok), max_rate, layout.version);
      }
    }
    return ok;
  }

  if (o.mode == "paced") {
    for (const double m : o.multiples) {
      if (sim && m == 1) {
        for (int round = 0; round < o.repeat; ++round) {
          const Row r = sim_row(layout, true, o.seconds, o.ring_words, &ok);
          print_row(r, max_rate, layout.version);
          std::printf("  library behind the simulated rack in real time: %s, CPU share %.2f%%\n",
                      loss_free(r) ? "no loss" : "LOSS", 100 * r.cpu_share);
        }
      }
      if (replay) {
        const Series s =
            series([&](Receiver &r) { return replay_row(o, r, pool, layout, m, &ok); });
        char what[64];
        std::snprintf(what, sizeof what, "paced at x%g", m);
        print_summary(what, receivers, s, max_rate);
        for (std::size_t i = 0; i < receivers.size(); ++i) {
          bool clean = true;
          for (const Row &r : s.rows[i])
            clean = clean && loss_free(r);
          std::printf("  %s at x%g: %s\n", receivers[i]->name(), m, clean ? "no loss" : "LOSS");
        }
      }
    }
    return ok;
  }

  // sweep: per multiple, how many runs of each receiver were loss-free; the verdict is the
  // highest multiple up to which every multiple had a majority of loss-free runs. A run that
  // lost datagrams while the hypervisor held the receiver's CPU back longer than the socket
  // buffer lasts (58 ms at the real-time rate, divided by the multiple) says little about the
  // receiver, which is why a single bad run does not decide; a receiver that loses in most runs
  // does not keep up.
  std::vector<double> best(receivers.size(), 0);
  std::vector<bool> clean(receivers.size(), true);
  for (const double m : o.multiples) {
    const Series s = series([&](Receiver &r) { return replay_row(o, r, pool, layout, m, &ok); });
    std::printf("  x%g:", m);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      int good = 0;
      for (const Row &r : s.rows[i])
        good += loss_free(r) ? 1 : 0;
      std::printf(" %s %d of %zu runs loss-free%s", receivers[i]->name(), good, s.rows[i].size(),
                  i + 1 < receivers.size() ? ";" : "\n");
      clean[i] = clean[i] && 2 * good > static_cast<int>(s.rows[i].size());
      if (clean[i]) best[i] = m;
    }
  }
  std::printf("  loss-free in most runs at every multiple up to:");
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    std::printf(" x%g (%s)", best[i], receivers[i]->name());
  }
  std::printf(" of %.1f datagrams/s, %g s per run\n", max_rate, o.seconds);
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
  std::printf("mode %s, stream %s, %g s per run, %d rounds, ring %d words, sources %s\n",
              o.mode.c_str(), o.stream.c_str(), o.seconds, o.repeat, o.ring_words,
              o.source.c_str());
  std::printf(
      "sources: replay = the benchmark's sender with the simulator's datagrams (%s), sim =\n"
      "the simulated rack itself through kvda_init/kvda_start. loss = sent - received;\n"
      "stats/late = the library's lost_packets and out_of_order (version 2: words = status3,\n"
      "the words of gaps that are no whole datagram); cpu/dg and cpu%% = the\n"
      "receiving thread's CPU time per datagram and its share of one CPU; x max = rate over\n"
      "the rack's real-time rate; burst = the most datagrams the paced sender ever owed at once\n"
      "(it sends evenly unless its own CPU was taken away); steal ms = time the hypervisor\n"
      "held the receiver's / the sender's CPU back. The library's received count is\n"
      "packets - lost_packets, exact unless one gap outgrew the zero fill of one ring.\n",
      o.segmented ? "segmented sends" : "sendmmsg");
  if (o.cpus == "auto" && !kvda::bench::pick_cpus(&o.sender_cpu, &o.receiver_cpu)) {
    o.sender_cpu = o.receiver_cpu = -1;
  }
  if (o.sender_cpu >= 0) {
    std::printf("replay runs: sender on CPU %d, receiver on CPU %d\n", o.sender_cpu,
                o.receiver_cpu);
  } else {
    std::printf("replay runs: sender and receiver wherever the system puts them\n");
  }
  if (o.pause_us >= 0) kvda::net::set_gather_pause_us(o.pause_us);
  std::printf("receivers pause %d us after a receive that drained the socket\n",
              kvda::net::gather_pause_us());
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
