// Starting, pinning and accounting children with fork/exec and wait4.
#include "child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kvda::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so setting the system time during a run can't stretch or cut short a
// timeout.
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

// Splits at commas and expands a part with a dash: "0,2-4" gives 0, 2, 3, 4. Empty text gives an
// empty list, which Child takes as no pinning; a part that doesn't start with a number makes
// std::stoi throw.
std::vector<int> parse_cpus(const std::string &text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const size_t dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int c = first; c <= last; ++c)
      cpus.push_back(c);
  }
  return cpus;
}

// Lists the CPUs this process may run on, which can be fewer than the machine has; the list is
// empty if the query fails.
std::vector<int> all_cpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

std::vector<int> other_cpus(const std::vector<int> &used) {
  std::vector<int> rest;
  for (int c : all_cpus()) {
    bool taken = false;
    for (int u : used)
      taken = taken || u == c;
    if (!taken) rest.push_back(c);
  }
  return rest;
}

std::string cpu_text(const std::vector<int> &cpus) {
  std::string t;
  for (int c : cpus)
    t += (t.empty() ? "" : ",") + std::to_string(c);
  return t.empty() ? "all" : t;
}

Child::Child(const std::vector<std::string> &argv, const std::vector<int> &cpus, bool capture) {
  char name[] = "/tmp/kvda-bench-record-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  out_path_ = name;
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  // execv finds the end of the argument list by this null pointer.
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Pinning happens between fork and exec: the mask survives exec and is inherited by the
    // program's threads, while the parent keeps its own.
    if (!cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c : cpus)
        CPU_SET(c, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    if (capture) dup2(fd, STDOUT_FILENO);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which exit would run and write a second time.
    _exit(127);
  }
  close(fd);
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::remove(out_path_.c_str());
}

ChildResult Child::wait(double timeout_s) {
  ChildResult r;
  const Clock::time_point start = Clock::now();
  int status = 0;
  rusage use{};
  for (;;) {
    // WNOHANG returns 0 while the child still runs, which lets the loop check the time limit
    // between polls.
    const pid_t got = wait4(pid_, &status, WNOHANG, &use);
    if (got == pid_) break;
    if (since(start) > timeout_s) {
      kill(pid_, SIGKILL);
      // Blocks until the killed child is reaped, so its CPU time and memory are filled in here
      // too.
      wait4(pid_, &status, 0, &use);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child is reaped and the kernel may reuse its number, so the destructor must not signal it.
  pid_ = -1;
  r.wall_seconds = since(start);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.cpu_seconds = use.ru_utime.tv_sec + use.ru_utime.tv_usec / 1e6 + use.ru_stime.tv_sec +
                  use.ru_stime.tv_usec / 1e6;
  r.peak_rss_kib = use.ru_maxrss;
  std::ifstream in(out_path_);
  std::stringstream text;
  text << in.rdbuf();
  r.out = text.str();
  return r;
}

bool wait_listening(const std::string &address, double timeout_s) {
  const Clock::time_point start = Clock::now();
  while (since(start) < timeout_s) {
    // Each try takes a new socket, because a socket whose connect failed can't portably be used
    // again.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3666);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

unsigned long long dir_bytes(const std::string &dir, bool remove) {
  unsigned long long total = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // The size has to be read before the file is removed.
    total += e.file_size();
    if (remove) std::filesystem::remove(e.path());
  }
  return total;
}

}  // namespace kvda::bench
