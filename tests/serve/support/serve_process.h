// `kvda serve` and its subscribers as processes for the tests: the server on ports the system
// picks (read back from what it prints), recorders and monitors on its data socket, and what
// they print parsed back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"

namespace kvda::servetest {

using tooltest::Process;
using tooltest::ProcessResult;

class ServeProcess {
 public:
  // Starts `kvda serve RACK --publish tcp://HOST:* --control tcp://HOST:* ARGS...` and waits
  // until it serves; throws (failing the test) when it does not within the time-out.
  ServeProcess(const std::string &rack, const std::vector<std::string> &args = {},
               const std::string &host = "127.0.0.1");
  const std::string &publish() const { return publish_; }
  const std::string &control() const { return control_; }
  std::string stream_id() const { return stream_id_; }
  Process &process() { return *process_; }
  // SIGTERM, then the result (within the time-out).
  ProcessResult stop(double timeout_s = 20);

 private:
  std::unique_ptr<Process> process_;
  std::string publish_, control_, stream_id_;
};

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// `kvda serve ARGS...` that is expected to end at once (refusals).
ProcessResult serve_refusal(const std::vector<std::string> &args);

std::vector<std::string> record_from_argv(const std::string &endpoint, const std::string &file,
                                          const std::vector<std::string> &args);
std::vector<std::string> monitor_argv(const std::vector<std::string> &endpoints,
                                      const std::vector<std::string> &args);

// What `kvda record --from` printed about where in the run its recording lies.
struct RecordedSpan {
  std::string stream_id;
  unsigned run = 0;
  uint64_t first_frame = 0, end_frame = 0;
  uint64_t missed_blocks = 0, missed_frames = 0;
};
RecordedSpan recorded_span(const std::string &summary);

// The one stream that `kvda monitor --once --json` printed; an empty object (and a failure)
// when it printed something else.
nlohmann::json monitored_stream(const ProcessResult &monitor);

}  // namespace kvda::servetest
