// Driving one sender-to-receiver run and measuring it from the outside: counts and thread CPU
// time are read when the sender ends and again once the receiver has gone quiet.
#include "replay_run.h"

#include <algorithm>
#include <chrono>
#include <thread>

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
                     SendPlan plan) {
  RunResult r;
  if (!receiver.open(layout, kStreamRecvBuffer, &r.error) || !receiver.start(&r.error)) return r;
  plan.dest_port = receiver.port();
  UdpSender sender(pool, plan);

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
  r.wall_seconds = since(t0);
  receiver.stop();
  r.ok = r.send.ok;
  if (!r.send.ok) r.error = r.send.error;
  return r;
}

RunResult backlog_run(Receiver &receiver, DatagramPool &pool, const StreamLayout &layout,
                      const std::string &rack_ip, std::uint64_t datagrams) {
  RunResult r;
  // A generous allowance per queued datagram for the kernel's bookkeeping.
  const std::uint64_t bytes = datagrams * (pool.datagram_size() + 2048);
  const int buffer = static_cast<int>(std::min<std::uint64_t>(bytes, 1u << 30));
  if (!receiver.open(layout, buffer, &r.error)) return r;
  SendPlan plan;
  plan.source_ip = rack_ip;
  plan.dest_port = receiver.port();
  plan.seconds = 30;
  plan.datagrams = datagrams;
  UdpSender sender(pool, plan);
  sender.start();
  r.send = sender.join();
  if (!r.send.ok) {
    r.error = r.send.error;
    receiver.stop();
    return r;
  }

  const Clock::time_point t0 = Clock::now();
  if (!receiver.start(&r.error)) return r;
  // Polled often enough to time the emptying to a fraction of a millisecond, seldom enough
  // not to disturb the receiver (the library's count is read under its lock).
  std::uint64_t got = 0;
  auto last_change = Clock::now();
  Clock::time_point done = last_change;
  while (got < r.send.sent && Clock::now() - last_change < std::chrono::milliseconds(50)) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    const std::uint64_t now = receiver.count().datagrams;
    if (now != got) {
      got = now;
      last_change = done = Clock::now();
      r.cpu_seconds = receiver.cpu_seconds();
    }
  }
  r.window_seconds = std::chrono::duration<double>(done - t0).count();
  r.final_count = drain(receiver, 0, r.send.sent);
  r.received = r.final_count.datagrams;
  r.rate = r.window_seconds > 0 ? static_cast<double>(r.received) / r.window_seconds : 0;
  r.wall_seconds = r.window_seconds;
  receiver.stop();
  r.ok = true;
  return r;
}

}  // namespace kvda::bench
