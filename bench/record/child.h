// Child processes of the recorder benchmark: started with an argument list on a set of CPUs,
// their standard output captured, waited for with a bound, and their CPU time and peak memory
// taken from the kernel's accounting.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvda::bench {

struct ChildResult {
  int exit_code = -1;  // -1: ended by a signal or killed at the bound
  double cpu_seconds = 0;
  double wall_seconds = 0;
  long peak_rss_kib = 0;
  std::string out;
};

// CPUs as "0,1" or "2-14"; empty: every CPU.
std::vector<int> parse_cpus(const std::string &text);
std::vector<int> all_cpus();
std::vector<int> other_cpus(const std::vector<int> &used);
std::string cpu_text(const std::vector<int> &cpus);

class Child {
 public:
  Child(const std::vector<std::string> &argv, const std::vector<int> &cpus, bool capture);
  ~Child();  // ends a child still running with SIGTERM
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  // Waits at most `timeout_s`, then kills it.
  ChildResult wait(double timeout_s);

 private:
  pid_t pid_ = -1;
  std::string out_path_;
};

// Polls until something listens on TCP ADDRESS:3666, at most `timeout_s`.
bool wait_listening(const std::string &address, double timeout_s);

// Sum of the sizes of the regular files in `dir`; removes them when `remove` is set.
unsigned long long dir_bytes(const std::string &dir, bool remove);

}  // namespace kvda::bench
