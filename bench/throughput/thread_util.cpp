// Thread CPU clocks and CPU affinity through POSIX and Linux calls.
#include "thread_util.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <initializer_list>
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

// One counter of every CPU so far, in the system's ticks, from /proc/stat: the sum of the
// fields at the given positions (1 user, 2 nice, 3 system, 4 idle, 5 iowait, ..., 8 steal).
std::vector<long long> cpu_ticks(std::initializer_list<int> fields_wanted) {
  std::vector<long long> ticks;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || !std::isdigit(line[3])) continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    long long sum = 0;
    for (int i = 1; i <= 8; ++i) {
      long long v = 0;
      fields >> v;
      for (int wanted : fields_wanted) {
        if (i == wanted) sum += v;
      }
    }
    const int cpu = std::stoi(name.substr(3));
    if (cpu >= static_cast<int>(ticks.size())) ticks.resize(static_cast<std::size_t>(cpu) + 1, 0);
    ticks[static_cast<std::size_t>(cpu)] = sum;
  }
  return ticks;
}

std::vector<long long> idle_ticks() {
  return cpu_ticks({4, 5});
}

}  // namespace

long long steal_ms(int cpu) {
  const std::vector<long long> steal = cpu_ticks({8});
  const long hz = sysconf(_SC_CLK_TCK);
  if (cpu < 0 || static_cast<std::size_t>(cpu) >= steal.size() || hz <= 0) return -1;
  return steal[static_cast<std::size_t>(cpu)] * 1000 / hz;
}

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
