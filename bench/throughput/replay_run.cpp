// Driving one sender-to-receiver run and measuring it from the outside: counts and thread CPU
// time are read when the sender ends and again once the receiver has gone quiet.
#include "replay_run.h"

#include <chrono>
#include <memory>
#include <thread>

#include "thread_util.h"

namespace kvda::bench {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Waits until the receiver has everything that was sent (beyond the count0 it had before), or
// has taken nothing new for 50 ms; at most two seconds.
ReceiverCount drain(const Receiver &receiver, std::uint64_t count0, std::uint64_t sent) {
  sent += count0;
  ReceiverCount c = receiver.count();
  auto last_change = Clock::now();
  const auto give_up = last_change + std::chrono::seconds(2);
  while (c.datagrams < sent && Clock::now() < give_up &&
         Clock::now() - last_change < std::chrono::milliseconds(50)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const ReceiverCount now = receiver.count();
    if (now.datagrams != c.datagrams) last_change = Clock::now();
    c = now;
  }
  // The library publishes its statistics with each packet; let the last one settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return receiver.count();
}

}  // namespace

RunResult replay_run(Receiver &receiver, DatagramPool &pool, const StreamLayout &layout,
                     SendPlan plan, int receiver_cpu, bool probe_latency) {
  RunResult r;
  if (!receiver.start(layout, &r.error)) return r;
  if (!pin_thread(receiver.thread(), receiver_cpu)) {
    r.error = "cannot keep the receiver on its CPU";
    receiver.stop();
    return r;
  }
  plan.dest_port = receiver.port();
  // The probe starts with the receiver's frame count at 0, before the first datagram is sent.
  std::vector<std::int64_t> send_ns;
  std::unique_ptr<PublicationProbe> probe;
  if (probe_latency && plan.rate > 0 && receiver.has_stats()) {
    send_ns.assign(static_cast<std::size_t>(plan.rate * plan.seconds * 1.05) + 1000, 0);
    plan.send_ns = &send_ns;
    probe = std::make_unique<PublicationProbe>(layout.version, send_ns.size());
  }
  UdpSender sender(pool, plan);

  const long long rsteal0 = steal_ms(receiver_cpu), ssteal0 = steal_ms(plan.cpu);
  const double cpu0 = receiver.cpu_seconds();
  const std::uint64_t count0 = receiver.count().datagrams;
  const Clock::time_point t0 = Clock::now();
  sender.start();
  r.send = sender.join();
  r.window_seconds = since(t0);
  const std::uint64_t in_window = receiver.count().datagrams - count0;
  r.rate = r.window_seconds > 0 ? static_cast<double>(in_window) / r.window_seconds : 0;

  r.final_count = drain(receiver, count0, r.send.sent);
  r.received = r.final_count.datagrams - count0;
  r.cpu_seconds = receiver.cpu_seconds() - cpu0;
  if (probe) {
    r.latency = probe->stop(send_ns);
    // A version-3 loss becomes a zero packet that keeps the frame count in step with the
    // sequence numbers; a lost version-2 datagram shifts every later datagram's frames, so the
    // probe's figures of such a run say nothing.
    r.has_latency = layout.version >= 3 || r.lost() == 0;
  }
  r.wall_seconds = since(t0);
  if (rsteal0 >= 0) r.receiver_steal_ms = steal_ms(receiver_cpu) - rsteal0;
  if (ssteal0 >= 0) r.sender_steal_ms = steal_ms(plan.cpu) - ssteal0;
  receiver.stop();
  r.ok = r.send.ok;
  if (!r.send.ok) r.error = r.send.error;
  return r;
}

}  // namespace kvda::bench
