// Running the tool and the simulator as separate processes in tests: spawn with arguments,
// capture standard output and error in files, send signals, wait with a time limit (a process
// still running then is killed), and temporary directories that clean up after themselves.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kvda::tooltest {

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out, err;
};

class Process {
 public:
  explicit Process(const std::vector<std::string> &argv, const std::string &cwd = "");
  ~Process();  // kills a process still running
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void send(int sig);
  ProcessResult wait(double timeout_s);
  std::string out_so_far() const;
  std::string err_so_far() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_path_, err_path_;
};

// Runs to the end (at most timeout_s seconds).
ProcessResult run(const std::vector<std::string> &argv, double timeout_s = 60,
                  const std::string &cwd = "");

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_text(const std::string &path);
bool file_exists(const std::string &path);
std::vector<std::string> files_in(const std::string &dir);

// Polls pred every 10 ms until it holds or timeout_s has passed.
bool wait_until(double timeout_s, const std::function<bool()> &pred);

}  // namespace kvda::tooltest
