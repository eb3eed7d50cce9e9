// Starting and stopping kvda-racksim for the tool tests.
#include "racksim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace kvda::tooltest {
namespace {

// Runs the simulator and the tool as child processes for the tests. A RackSim takes a loopback
// address, starts the process on it and polls the output until the word "listening" appears. Free
// addresses are drawn at random and probed with a bind; another process can take one between the
// probe and the start, so the constructor then tries again with a new draw. The destructor and
// kill_now differ in the signal they send, and both wait for the process to end.
std::string random_loopback() {
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> a(100, 199), b(1, 254);
  return "127." + std::to_string(a(rng)) + "." + std::to_string(b(rng)) + "." +
         std::to_string(b(rng));
}

// The socket is closed again before returning, so true tells that port 3666 was free at that
// moment and reserves nothing.
bool can_bind(const std::string &address) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(3666);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string racksim_path() {
  return KVDA_RACKSIM_PATH;
}
std::string tool_path() {
  return KVDA_TOOL_PATH;
}

std::vector<std::string> kvda_argv(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {tool_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ProcessResult kvda(const std::vector<std::string> &args, double timeout_s) {
  return run(kvda_argv(args), timeout_s);
}

std::string unused_loopback_address() {
  for (int i = 0; i < 50; ++i) {
    const std::string a = random_loopback();
    if (can_bind(a)) return a;
  }
  throw std::runtime_error("no free loopback address");
}

RackSim::RackSim(const std::vector<std::string> &options, const std::string &address) {
  // A given address gets one attempt; otherwise each of up to 20 attempts draws a new address.
  for (int attempt = 0; attempt < (address.empty() ? 20 : 1); ++attempt) {
    address_ = address.empty() ? unused_loopback_address() : address;
    std::vector<std::string> argv = {racksim_path(), "--address", address_};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<Process>(argv);
    // An exit also ends the wait, so a failed start does not cost the full 5 s; running() is
    // therefore asked again below.
    const bool up = wait_until(5, [&] {
      return !process_->running() || process_->out_so_far().find("listening") != std::string::npos;
    });
    if (up && process_->running()) return;
    const ProcessResult r = process_->wait(1);
    if (r.exit_code == 2) throw std::runtime_error("kvda-racksim refused its options: " + r.err);
  }
  throw std::runtime_error("kvda-racksim did not start");
}

void RackSim::kill_now() {
  if (process_) {
    process_->send(SIGKILL);
    process_->wait(5);
  }
}

RackSim::~RackSim() {
  if (process_) {
    process_->send(SIGTERM);
    process_->wait(5);
  }
}

}  // namespace kvda::tooltest
