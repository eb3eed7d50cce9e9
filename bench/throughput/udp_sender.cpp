// Paced sender: sendmmsg batches of whatever is due by the clock, with the thread's timer slack
// cut to a microsecond so that sleeping between batches keeps the pace even at high rates.
#include "udp_sender.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "latency_probe.h"
#include "thread_util.h"

namespace kvda::bench {

namespace {

// Sends the pool's datagrams from one thread, which turns elapsed time into a count of datagrams
// owed and sends what is still missing. run() does all the work: it pins itself, sets up the
// socket, loops until the time or datagram limit is reached and fills result_. The loop hangs on
// one stream index, next, which picks the pool slot, the sequence number, the time stamp and the
// due time. While the thread runs, other threads may read only sent_; result_ belongs to the
// thread until join() has waited for it.
constexpr int kBatch = 32;                // datagrams per sendmmsg
constexpr std::size_t kMaxSegments = 64;  // datagrams per segmented send
constexpr std::size_t kMaxSend = 65000;   // bytes per segmented send (one IPv4 datagram)

using Clock = std::chrono::steady_clock;

// The deadline is absolute, so a sleep cut short by a signal restarts with the same ts and adds no
// drift; a deadline already past returns at once.
void sleep_until(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec ts{static_cast<time_t>(ns.count() / 1000000000),
              static_cast<long>(ns.count() % 1000000000)};
  // steady_clock is CLOCK_MONOTONIC on Linux.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

UdpSender::UdpSender(DatagramPool &pool, const SendPlan &plan) : pool_(pool), plan_(plan) {}

// Destroying a joinable std::thread ends the process, so this waits. No stop flag exists: the wait
// lasts until run() reaches a limit of its plan.
UdpSender::~UdpSender() {
  if (thread_.joinable()) thread_.join();
}

void UdpSender::start() {
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "tp-sender");
}

SendResult UdpSender::join() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

void UdpSender::run() {
  // Timer slack belongs to the calling thread, so it has to be set here and not in start().
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  if (!pin_thread(pthread_self(), plan_.cpu)) {
    result_.error = "cannot keep the sender on its CPU";
    return;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(plan_.dest_port);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  // The source port stays 0, so the system picks one. connect() fixes the destination, which lets
  // send() and the msgs entries go without an address.
  if (fd < 0 || inet_pton(AF_INET, plan_.source_ip.c_str(), &src.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
    result_.error = std::string("sender socket: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return;
  }
  result_.ok = true;

  const std::size_t size = pool_.datagram_size();
  const int segment = static_cast<int>(size);
  result_.segmented =
      plan_.segmented && setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;
  // Both limits hold for a segmented send: 1400-byte datagrams give 65000 / 1400 = 46 per call,
  // 1000-byte ones would give 65 and are held to 64.
  const std::uint64_t batch =
      result_.segmented ? std::min<std::size_t>(kMaxSegments, kMaxSend / size) : kBatch;

  mmsghdr msgs[kBatch] = {};
  iovec iov[kBatch] = {};
  for (int i = 0; i < kBatch; ++i) {
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }

  const bool paced = plan_.rate > 0;
  const std::size_t pool_size = pool_.count();
  std::uint64_t next = 0;  // index of the next datagram of the stream
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point end = t0 + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(plan_.seconds));
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= end || (plan_.datagrams != 0 && next >= plan_.datagrams)) break;
    std::uint64_t due = batch;
    if (plan_.datagrams != 0) due = std::min(due, plan_.datagrams - next);
    if (paced) {
      const double elapsed = std::chrono::duration<double>(now - t0).count();
      // Datagram i is due at i / rate, and the + 1 makes datagram 0 due at once. At 1000 per
      // second, 2.5 ms gives 2 + 1 = 3 owed; once those are out, next is 3 and the thread sleeps
      // until 3 ms.
      const auto owed = static_cast<std::uint64_t>(elapsed * plan_.rate) + 1;
      if (owed <= next) {
        sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             static_cast<double>(next) / plan_.rate)));
        continue;
      }
      result_.largest_backlog = std::max(result_.largest_backlog, owed - next);
      due = std::min(owed - next, batch);
    }
    // A run of datagrams lies back to back in the pool; it ends at the pool's end.
    const std::size_t first = next % pool_size;
    // With a pool of 100, next at 90 and 32 due, only 10 go now; the next pass starts again at
    // slot 0.
    const std::size_t n = std::min<std::size_t>(due, pool_size - first);
    if (pool_.version() >= 3) {
      // Slots are reused, so the number is written anew before each send: in a pool of 100, stream
      // index 250 goes out from slot 50.
      for (std::size_t i = 0; i < n; ++i)
        pool_.set_sequence(first + i, next + i);
    }
    if (plan_.send_ns != nullptr) {
      // One clock reading, taken before the call, serves the whole batch; a retry overwrites it.
      const std::int64_t t = steady_ns();
      for (std::size_t i = 0; i < n && next + i < plan_.send_ns->size(); ++i)
        (*plan_.send_ns)[next + i] = t;
    }
    int sent;
    if (result_.segmented) {
      const ssize_t r = send(fd, pool_.data(first), n * size, 0);
      sent = r < 0 ? -1 : static_cast<int>(static_cast<std::size_t>(r) / size);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        iov[i].iov_base = pool_.data(first + i);
        iov[i].iov_len = size;
      }
      sent = sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
    }
    if (sent <= 0) {
      ++result_.send_errors;  // the same datagrams go again, so the stream stays unbroken
      continue;
    }
    // The socket may take fewer than n; the rest stay owed and go in a later pass.
    next += static_cast<std::uint64_t>(sent);
    sent_.store(next, std::memory_order_relaxed);
  }
  result_.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  result_.sent = next;
  close(fd);
}

}  // namespace kvda::bench
