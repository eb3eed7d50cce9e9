// The benchmark's subscriber threads.
#include "bench_subscriber.h"

#include <chrono>

#include "wire_format.h"

namespace kvda::bench {

// The options are set before connect because the receive limit applies only to connections made
// afterwards. The thread starts last: a ZeroMQ socket must not be used by two threads at once, and
// from here on run() is its user.
BenchSubscriber::BenchSubscriber(zmq::context_t &context, const std::string &endpoint)
    : socket_(context, zmq::socket_type::sub) {
  socket_.set(zmq::sockopt::rcvhwm, 1000);
  socket_.set(zmq::sockopt::linger, 0);
  socket_.set(zmq::sockopt::subscribe, "");
  socket_.connect(endpoint);
  thread_ = std::thread([this] { run(); });
}

// After stop() the thread is no longer joinable, so this does nothing more. Without stop() it must
// join here, as destroying a running std::thread ends the program.
BenchSubscriber::~BenchSubscriber() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
}

// The join comes before tally_ is read, so the tally needs no lock.
SubscriberTally BenchSubscriber::stop() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
  return tally_;
}

void BenchSubscriber::run() {
  bool have_next = false;
  uint64_t next = 0;
  uint32_t run_number = 0;
  std::vector<zmq::pollitem_t> items = {{socket_.handle(), 0, ZMQ_POLLIN, 0}};
  while (!quit_.load()) {
    // The time limit bounds how long a quiet socket can delay the check of quit_.
    zmq::poll(items, std::chrono::milliseconds(50));
    if ((items[0].revents & ZMQ_POLLIN) == 0) continue;
    // Takes up to 1000 messages per poll, then looks at quit_ again even if more are waiting.
    for (int i = 0; i < 1000; ++i) {
      zmq::message_t header;
      if (!socket_.recv(header, zmq::recv_flags::dontwait)) break;
      // Taken before the other parts are read and the header decoded, so that work doesn't count
      // as latency.
      const auto arrived = std::chrono::system_clock::now().time_since_epoch();
      uint64_t bytes = header.size();
      zmq::message_t part;
      bool more = header.more();
      // ZeroMQ delivers a multipart message whole, so dontwait doesn't cut it short. Reading the
      // parts before the kind is checked keeps a leftover part from being taken for the next
      // header.
      while (more && socket_.recv(part, zmq::recv_flags::dontwait)) {
        bytes += part.size();
        more = part.more();
      }
      wire::Header h;
      std::string why;
      if (!wire::decode_header(static_cast<const uint8_t *>(header.data()), header.size(), &h,
                               &why) ||
          h.kind != wire::MessageKind::block) {
        continue;
      }
      // The first block, or the first of a new run, sets the expected number, so joining late or a
      // restart counts as no loss.
      if (!have_next || h.run != run_number) {
        have_next = true;
        run_number = h.run;
        next = h.sequence;
      }
      if (counting_.load()) {
        ++tally_.blocks;
        tally_.bytes += bytes;
        // With 7 expected and 10 received, blocks 7, 8 and 9 are missing and 3 is added. The
        // subtraction is unsigned and relies on numbers rising within a run.
        tally_.missed_blocks += h.sequence - next;
        tally_.gap_frames += h.gaps.total();
        const double ns = std::chrono::duration_cast<std::chrono::nanoseconds>(arrived).count() -
                          static_cast<double>(h.host_time_ns);
        tally_.latency_ms.push_back(ns * 1e-6);
      }
      // Also kept up to date during the warm-up, so counting starts with the right expected
      // number.
      next = h.sequence + 1;
    }
  }
}

}  // namespace kvda::bench
