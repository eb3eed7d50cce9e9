// Rack: owns the sockets and threads of one simulated rack (control server and streamer over a
// shared RackState), the default rack, and the choice of a free loopback address for tests.
#include "kvda/sim/rack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "control_server.h"
#include "rack_state.h"
#include "streamer.h"

namespace kvda::sim {

// Ties the parts of one simulated rack together: the shared RackState, the TCP and UDP
// descriptors, and the streamer and control server that work on them. start() opens the sockets,
// then brings up the streamer before the control server; stop() takes them down the other way
// round and closes the sockets last. A non-null control pointer means that the rack is running.
// Queries and setters for the rack's behaviour pass through to the state, which does its own
// locking.
struct Rack::Impl {
  explicit Impl(RackConfig cfg) : state(std::move(cfg)), config(state.config()) {}
  RackState state;
  // Declared after state because it copies the configuration that state's constructor has
  // completed; later signal changes do not show here.
  const RackConfig config;  // as the rack was built (defaults filled in)
  std::mutex mu;            // start and stop
  // Separate from mu so that address() need not wait while stop() joins a thread.
  mutable std::mutex address_mu;
  std::string address;
  CounterBox counters;  // outlives the stream thread
  int listen_fd = -1;
  int udp_fd = -1;
  std::unique_ptr<Streamer> streamer;
  std::unique_ptr<ControlServer> control;

  void close_fds() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (udp_fd >= 0) ::close(udp_fd);
    listen_fd = udp_fd = -1;
  }
};

namespace {

bool fail(std::string *error, const std::string &what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}

SlotConfig module(uint8_t type, uint8_t variant, const std::string &serial) {
  SlotConfig s;
  s.kind = SlotKind::module;
  s.type = type;
  s.variant = variant;
  s.serial = serial;
  return s;
}

}  // namespace

RackConfig RackConfig::default_rack() {
  RackConfig cfg;
  cfg.version = 3;
  cfg.slots[0] = module(10, 1, "SIM10A-00001");
  cfg.slots[1] = module(17, 0, "SIM17-00002");
  cfg.slots[2] = module(85, 1, "SIM85A-00003");
  cfg.slots[3] = module(34, 0, "SIM34-00004");
  // f runs from 5.0 on channel 0 to 82.5 on channel 31. All 32 entries are filled even for slot 3,
  // whose model has 4 channels.
  for (int c = 0; c < 32; ++c) {
    // A different sine on every channel, well inside range 0 of each module.
    const double f = 5.0 + 2.5 * c;
    cfg.slots[0].signals[c] = Signal{Signal::sine, 5.0, f, 0.25 * (c % 4)};
    cfg.slots[1].signals[c] = Signal{Signal::sine, 4.0, f, -0.5};
    cfg.slots[2].signals[c] = Signal{Signal::sine, 0.05, 50.0, 0.0};
    cfg.slots[3].signals[c] = Signal{Signal::sine, 1.0, f, 0.8};
  }
  return cfg;
}

Rack::Rack(RackConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

Rack::~Rack() {
  stop();
}

bool Rack::start(const std::string &ipv4, std::string *error) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl &im = *impl_;
  if (im.control) {
    if (error) *error = "already started on " + im.address;
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
    if (error) *error = "not an IPv4 address: " + ipv4;
    return false;
  }
  im.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (im.listen_fd < 0) return fail(error, "socket");
  // SO_REUSEADDR lets a new rack bind the address while connections of an earlier one are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(im.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  addr.sin_port = htons(kControlPort);
  if (::bind(im.listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(im.listen_fd, 8) != 0) {
    // The message is built before close_fds(), whose close() calls could overwrite errno.
    const bool r = fail(error, "bind " + ipv4 + ":" + std::to_string(kControlPort));
    im.close_fds();
    return r;
  }
  // The stream leaves from the rack's own address, from a port of the system's choosing.
  im.udp_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  addr.sin_port = 0;
  if (im.udp_fd < 0 || ::bind(im.udp_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    const bool r = fail(error, "udp socket on " + ipv4);
    im.close_fds();
    return r;
  }
  const int sndbuf = 4 << 20;
  ::setsockopt(im.udp_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  {
    std::lock_guard<std::mutex> a(im.address_mu);
    im.address = ipv4;
  }
  im.streamer = std::make_unique<Streamer>(im.state, im.udp_fd, im.counters);
  Streamer *streamer = im.streamer.get();
  // The hook must be in place before the control server can carry out a request, or the streamer
  // would not be woken for that change. It captures a plain pointer, so it has to be removed
  // before the streamer is destroyed.
  im.state.set_change_hook([streamer] { streamer->wake(); });
  im.streamer->start();
  im.control = std::make_unique<ControlServer>(im.state, im.listen_fd);
  if (!im.control->start(error)) {
    im.control.reset();
    im.streamer->stop();
    im.state.set_change_hook(nullptr);
    im.streamer.reset();
    im.close_fds();
    return false;
  }
  im.state.event("listening on " + ipv4 + ":" + std::to_string(kControlPort));
  return true;
}

void Rack::stop() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl &im = *impl_;
  // The control server goes first because its thread carries out the requests that call the change
  // hook. A second stop() finds null pointers and descriptors of -1 and does nothing.
  if (im.control) {
    im.control->stop();
    im.control.reset();
  }
  if (im.streamer) {
    im.streamer->stop();
    im.state.set_change_hook(nullptr);
    im.streamer.reset();
  }
  im.close_fds();
}

// Returns the last address started on, even after stop(), and an empty string before the first
// successful start().
std::string Rack::address() const {
  std::lock_guard<std::mutex> lock(impl_->address_mu);
  return impl_->address;
}

const RackConfig &Rack::config() const {
  return impl_->config;
}
std::vector<Request> Rack::requests() const {
  return impl_->state.requests();
}
void Rack::clear_requests() {
  impl_->state.clear_requests();
}
std::array<uint16_t, 32> Rack::register_block(int block) const {
  return impl_->state.register_block(block);
}
std::vector<uint8_t> Rack::eeprom(int slot) const {
  return impl_->state.eeprom(slot);
}
uint16_t Rack::stream_port() const {
  return impl_->state.stream_port();
}
std::string Rack::stream_host() const {
  return impl_->state.stream_host();
}
uint64_t Rack::connections() const {
  return impl_->state.connections();
}
uint16_t Rack::stream_mask() const {
  return impl_->state.stream_mask();
}

StreamCounters Rack::counters() const {
  return impl_->counters.get();
}

void Rack::set_faults(const Faults &f) {
  impl_->state.edit_faults([&f](Faults &current) { current = f; });
}
Faults Rack::faults() const {
  return impl_->state.faults();
}
void Rack::faults(const std::function<void(Faults &)> &edit) {
  impl_->state.edit_faults(edit);
}
void Rack::set_signal(int slot, int channel, const Signal &s) {
  impl_->state.set_signal(slot, channel, s);
}
void Rack::set_balance_point(int slot, int channel, int value) {
  impl_->state.set_balance_point(slot, channel, value);
}
void Rack::set_event_log(std::function<void(const std::string &)> log) {
  impl_->state.set_event_log(std::move(log));
}

// The condition is tested before the clock, so a timeout of 0 still tries it, and once more after
// the deadline in case it came true during the last sleep.
bool Rack::wait_for(std::function<bool()> pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Tries random addresses in 127.0.x.y until the control port can be bound on one. The probe socket
// is closed again, so the address is free only as of that moment and another process may take it
// before start().
std::string free_loopback_address() {
  static std::atomic<uint32_t> counter{0};
  std::random_device rd;
  std::mt19937 gen(rd() ^ static_cast<uint32_t>(::getpid()) ^ (counter++ * 2654435761u));
  std::uniform_int_distribution<int> part(1, 254);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const std::string ip = "127.0." + std::to_string(part(gen)) + "." + std::to_string(part(gen));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kControlPort);
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return ip;
  }
  // Reached after 2000 failed attempts. This address was not among those tried, since part yields
  // 1 to 254 for the third number, so start() may still fail on it.
  return "127.0.0.2";
}

}  // namespace kvda::sim
