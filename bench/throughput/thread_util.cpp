// Thread CPU clocks and CPU affinity through POSIX and Linux calls.
#include "thread_util.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvda::bench {

double thread_cpu_seconds(std::uintptr_t pthread_handle) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(static_cast<pthread_t>(pthread_handle), &id) != 0 ||
      clock_gettime(id, &ts) != 0) {
    return 0;
  }
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

bool pin_thread(std::uintptr_t pthread_handle, int cpu) {
  if (cpu < 0) return true;
  if (pthread_handle == 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(static_cast<pthread_t>(pthread_handle), sizeof set, &set) == 0;
}

namespace {

// Idle time of every CPU so far, in the system's ticks, from /proc/stat (idle and iowait).
std::vector<long long> idle_ticks() {
  std::vector<long long> idle;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || !std::isdigit(line[3])) continue;
    std::istringstream fields(line);
    std::string name;
    long long user = 0, nice = 0, system = 0, idle_time = 0, iowait = 0;
    fields >> name >> user >> nice >> system >> idle_time >> iowait;
    const int cpu = std::stoi(name.substr(3));
    if (cpu >= static_cast<int>(idle.size())) idle.resize(static_cast<std::size_t>(cpu) + 1, 0);
    idle[static_cast<std::size_t>(cpu)] = idle_time + iowait;
  }
  return idle;
}

}  // namespace

bool pick_cpus(int *sender, int *receiver) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  const std::vector<long long> before = idle_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::vector<long long> after = idle_ticks();
  std::vector<std::pair<long long, int>> idle;  // idle ticks over the look, CPU
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    const auto i = static_cast<std::size_t>(cpu);
    const long long d = i < before.size() && i < after.size() ? after[i] - before[i] : 0;
    idle.emplace_back(d, cpu);
  }
  if (idle.size() < 2) return false;
  // Most idle first; among equals the higher-numbered CPU, away from where interrupts tend to go.
  std::sort(idle.begin(), idle.end(), [](const auto &a, const auto &b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  *receiver = idle[0].second;
  *sender = idle[1].second;
  return true;
}

}  // namespace kvda::bench
