// Process and file helpers of the tool tests, on POSIX spawn and wait.
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Handed to posix_spawn below, so the child gets the test's own environment.
extern char **environ;

namespace kvda::tooltest {
namespace {

// mkstemp replaces the X's in place and creates the file. Only the name is kept: the file stays on
// disk, empty, until the Process destructor removes it.
std::string temp_file(const char *tag) {
  std::string name = std::string("/tmp/kvda-tooltest-") + tag + "-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return name;
}

}  // namespace

Process::Process(const std::vector<std::string> &argv, const std::string &cwd)
    : out_path_(temp_file("out")), err_path_(temp_file("err")) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The file already exists, so O_CREAT is not needed. Output going to a file rather than a pipe
  // means the child cannot block on a reader, and out_so_far() can look at it while the child
  // runs.
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  // The child starts with default signal handling and an empty mask, whatever the test has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  // The argument array must end in a null pointer. Its entries point into argv's strings, which
  // outlive the spawn.
  args.push_back(nullptr);
  // The child inherits the working directory, so the test's own is switched for the spawn and put
  // back right after.
  std::string old_cwd;
  if (!cwd.empty()) {
    char buf[4096];
    old_cwd = getcwd(buf, sizeof buf) ? buf : "";
    if (chdir(cwd.c_str()) != 0) throw std::runtime_error("chdir " + cwd);
  }
  const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
  if (!old_cwd.empty() && chdir(old_cwd.c_str()) != 0) throw std::runtime_error("chdir back");
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, checked only once the directory is restored and the
  // spawn objects are destroyed.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  std::remove(out_path_.c_str());
  std::remove(err_path_.c_str());
}

// With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended. The status
// can be collected only once, so reaped_ and status_ keep it for later calls.
bool Process::running() {
  if (reaped_) return false;
  const pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

void Process::send(int sig) {
  if (!reaped_) kill(pid_, sig);
}

// Polls running(), which reaps a child that ends in time. Past the deadline the child is killed
// and reaped here; ended by that SIGKILL, it gives timed_out, signal 9 and exit_code still -1.
ProcessResult Process::wait(double timeout_s) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!reaped_) {
    result.timed_out = true;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  if (WIFEXITED(status_)) result.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
  result.out = read_text(out_path_);
  result.err = read_text(err_path_);
  return result;
}

std::string Process::out_so_far() const {
  return read_text(out_path_);
}
std::string Process::err_so_far() const {
  return read_text(err_path_);
}

ProcessResult run(const std::vector<std::string> &argv, double timeout_s, const std::string &cwd) {
  Process p(argv, cwd);
  return p.wait(timeout_s);
}

TempDir::TempDir() {
  std::string name = "/tmp/kvda-tooltest-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Names come in readdir's order, unsorted; a directory that cannot be opened gives an empty list.
std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

bool wait_until(double timeout_s, const std::function<bool()> &pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    // Tested before the deadline, so pred runs at least once even with a zero timeout.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kvda::tooltest
