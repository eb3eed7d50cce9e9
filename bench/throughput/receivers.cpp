// The library's receiver, attached to a benchmark socket through its internal test entry with
// the slot records of the layout, and the bare receive loops beside it.
#include "receivers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <emmintrin.h>

#include <cerrno>
#include <new>

#include "network/net_state.h"
#include "network/receive_batch.h"
#include "network/receiver.h"
#include "platform/platform.h"

namespace kvda::bench {

namespace {

// A ring's storage as kvda_init has it: the library's allocation, its pages mapped up front.
class RingMemory {
 public:
  explicit RingMemory(std::size_t words) : words_(words) {
    if (words == 0) return;
    base_ = static_cast<std::uint32_t *>(platform::allocate_ring_memory(words * 4));
    if (base_ == nullptr) throw std::bad_alloc();
    platform::prefault(base_, words * 4);
  }
  ~RingMemory() { platform::free_ring_memory(base_); }
  RingMemory(const RingMemory &) = delete;
  RingMemory &operator=(const RingMemory &) = delete;
  std::uint32_t *data() { return base_; }
  std::size_t size() const { return words_; }
  bool empty() const { return words_ == 0; }

 private:
  std::size_t words_;
  std::uint32_t *base_ = nullptr;
};

// What the library asks for on its stream socket.
constexpr int kRecvBuffer = 0x100000;
constexpr int kRecvTimeoutMs = 10;
constexpr int kMaxDatagram = 1536;

class LibraryReceiver : public Receiver {
 public:
  LibraryReceiver(int ring_words, const std::string &rack_ip)
      : ring_(static_cast<std::size_t>(ring_words)) {
    inet_pton(AF_INET, rack_ip.c_str(), &rack_address_);
  }
  ~LibraryReceiver() override { stop(); }

  bool start(const StreamLayout &layout, std::string *error) override {
    version_ = layout.version;
    const int fd = open_stream_socket(&port_, error);
    if (fd < 0) return false;
    fill_records(layout, kvdcfg);
    kvda_service_mode = 0;
    if (layout.version >= 3) {
      // The first datagram takes up a new stream, as after kvda_start.
      net_ctl_clear_stats();
    } else {
      // The version-2 receiver clears its counts when it starts; a pending new stream would
      // make it drop them again at the first lost datagram, so none is announced.
      std::lock_guard<std::mutex> lock(kvda::net::ptr_lock);
      kvda::net::kvda_stats = kvda_stats_t{};
      kvda::net::new_stream.store(0);
    }
    // From here on the library owns the socket.
    if (kvda::net::attach_receiver_for_test(
            fd, rack_address_, ring_.data(), static_cast<int>(ring_.size()),
            version_ >= 3 ? kvda::net::ReceiverKind::version3
                          : kvda::net::ReceiverKind::version2) != 0) {
      *error = "cannot start the library's receiver";
      return false;
    }
    // Named for profiles; the library's thread has its process's name otherwise.
    pthread_setname_np(static_cast<pthread_t>(kvda::net::udptid), "tp-library");
    running_ = true;
    return true;
  }

  std::uint16_t port() const override { return port_; }

  ReceiverCount count() const override {
    ReceiverCount c;
    kvda_get_stats(&c.stats);
    const auto packets = static_cast<std::uint64_t>(c.stats.packets);
    // Version 3 counts the zero packet of every lost one among its packets.
    const std::uint64_t zero = version_ >= 3 ? c.stats.lost_packets : 0;
    c.datagrams = packets >= zero ? packets - zero : 0;
    return c;
  }

  double cpu_seconds() const override {
    return running_ ? thread_cpu_seconds(kvda::net::udptid) : 0;
  }
  std::uintptr_t thread() const override { return running_ ? kvda::net::udptid : 0; }

  void stop() override {
    if (running_) kvda::net::stop_network();  // joins the thread and closes the socket
    running_ = false;
  }

  const char *name() const override { return "library"; }
  bool has_stats() const override { return true; }

 private:
  RingMemory ring_;
  std::uint32_t rack_address_ = 0;
  std::uint16_t port_ = 0;
  int version_ = 3;
  bool running_ = false;
};

// How a bare loop receives: one datagram per recv, batches of recvmmsg, or batches of recvmmsg
// with the library's pause after a batch that found the socket drained; `copy` is the last one
// that also moves every datagram into a ring, the least a receiver that fills the ring must do.
enum class BareKind { recv, mmsg, wait, copy };

class BareReceiver : public Receiver {
 public:
  BareReceiver(BareKind kind, int ring_words)
      : kind_(kind), ring_(kind == BareKind::copy ? static_cast<std::size_t>(ring_words) : 0) {}
  ~BareReceiver() override { stop(); }

  bool start(const StreamLayout &, std::string *error) override {
    fd_ = open_stream_socket(&port_, error);
    if (fd_ < 0) return false;
    datagrams_.store(0);
    quit_.store(false);
    thread_ = std::thread([this] { run(); });
    handle_ = thread_.native_handle();
    pthread_setname_np(thread_.native_handle(), "tp-bare");
    return true;
  }

  std::uint16_t port() const override { return port_; }

  ReceiverCount count() const override {
    ReceiverCount c;
    c.datagrams = datagrams_.load(std::memory_order_relaxed);
    return c;
  }

  double cpu_seconds() const override {
    return thread_.joinable() ? thread_cpu_seconds(handle_) : 0;
  }
  std::uintptr_t thread() const override { return thread_.joinable() ? handle_ : 0; }

  void stop() override {
    quit_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  const char *name() const override {
    return kind_ == BareKind::recv   ? "bare recv"
           : kind_ == BareKind::mmsg ? "bare mmsg"
           : kind_ == BareKind::wait ? "bare wait"
                                     : "bare copy";
  }
  bool has_stats() const override { return false; }

 private:
  void run() {
    if (kind_ != BareKind::recv) {
      run_batched(kind_ != BareKind::mmsg);
      return;
    }
    std::uint64_t n = 0;
    while (!quit_.load(std::memory_order_relaxed)) {
      if (recv(fd_, buf_[0], sizeof buf_[0], 0) > 0) {
        datagrams_.store(++n, std::memory_order_relaxed);
      }
    }
  }

  // The same with recvmmsg: up to kBatch datagrams per call, waiting only for the first; with
  // `pause`, the library's pause after a call that did not fill the batch.
  void run_batched(bool pause) {
    mmsghdr msgs[kBatch] = {};
    iovec iov[kBatch] = {};
    for (int i = 0; i < kBatch; ++i) {
      iov[i].iov_base = buf_[i];
      iov[i].iov_len = sizeof buf_[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::uint64_t n = 0;
    while (!quit_.load(std::memory_order_relaxed)) {
      const int r = recvmmsg(fd_, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (r > 0) {
        if (!ring_.empty()) {
          for (int i = 0; i < r; ++i) {
            copy_to_ring(buf_[i], static_cast<int>(msgs[i].msg_len));
          }
        }
        n += static_cast<std::uint64_t>(r);
        datagrams_.store(n, std::memory_order_relaxed);
      }
      if (pause && r > 0 && r < kBatch && kvda::net::gather_pause_us() > 0 &&
          !quit_.load(std::memory_order_relaxed)) {
        timespec ts{0, kvda::net::gather_pause_us() * 1000L};
        nanosleep(&ts, nullptr);
      }
    }
  }

  // Every 16-bit word after the 10-byte header widened to a 32-bit ring word, in order, eight at
  // a time, and the ring index wrapped per datagram: the stores of a decode without its
  // arithmetic (it writes the extension words too, a few more than the library's decode).
  void copy_to_ring(const std::uint8_t *p, int length) {
    const std::size_t words = length > 10 ? static_cast<std::size_t>(length - 10) / 8 * 8 : 0;
    if (at_ + words > ring_.size()) at_ = 0;
    std::uint32_t *out = ring_.data() + at_;
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t i = 0; i < words; i += 8) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 10 + 2 * i));
      v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_unpacklo_epi16(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i + 4), _mm_unpackhi_epi16(v, zero));
    }
    at_ += words;
  }

  // The library's batch, so that the loops and the library make as many calls.
  static constexpr int kBatch = kvda::net::kReceiveBatch;
  BareKind kind_;
  RingMemory ring_;  // copy only
  std::size_t at_ = 0;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::uintptr_t handle_ = 0;
  std::atomic<bool> quit_{false};
  std::atomic<std::uint64_t> datagrams_{0};
  alignas(16) std::uint8_t buf_[kBatch][kMaxDatagram];
};

}  // namespace

int open_stream_socket(std::uint16_t *port, std::string *error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof sin;
  const int size = kRecvBuffer;
  timeval tv{0, kRecvTimeoutMs * 1000};
  if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    *error = std::string("stream socket: ") + strerror(errno);
    close(fd);
    return -1;
  }
  *port = ntohs(sin.sin_port);
  return fd;
}

std::unique_ptr<Receiver> make_library_receiver(int ring_words, const std::string &rack_ip) {
  return std::make_unique<LibraryReceiver>(ring_words, rack_ip);
}

std::unique_ptr<Receiver> make_bare_receiver(const std::string &kind, int ring_words) {
  return std::make_unique<BareReceiver>(kind == "bare"   ? BareKind::recv
                                        : kind == "mmsg" ? BareKind::mmsg
                                        : kind == "wait" ? BareKind::wait
                                                         : BareKind::copy,
                                        ring_words);
}

}  // namespace kvda::bench
