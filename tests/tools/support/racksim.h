// The rack simulator as a separate process on a loopback address of its own (127.x.y.z), so
// that tests run in parallel; started with kvda-racksim's own command-line options.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace kvda::tooltest {

class RackSim {
 public:
  // Starts kvda-racksim with `options` and waits until it listens; throws when it cannot. It
  // listens on a free loopback address of its own, or on `address` when one is given.
  explicit RackSim(const std::vector<std::string> &options = {}, const std::string &address = "");
  ~RackSim();  // stops it with SIGTERM
  const std::string &address() const { return address_; }
  // Ends the simulator at once, as a rack that loses power.
  void kill_now();
  std::string log() const {
    return process_ ? process_->out_so_far() + process_->err_so_far() : "";
  }

 private:
  std::string address_;
  std::unique_ptr<Process> process_;
};

// A loopback address on which nothing listens now.
std::string unused_loopback_address();

std::string racksim_path();
std::string tool_path();

// Runs `kvda args...` to the end.
ProcessResult kvda(const std::vector<std::string> &args, double timeout_s = 60);
std::vector<std::string> kvda_argv(const std::vector<std::string> &args);

}  // namespace kvda::tooltest
