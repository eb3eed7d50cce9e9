// Starting `kvda serve` and reading back what it and its subscribers print.
#include "serve_process.h"

#include <signal.h>

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

#include "racksim.h"

namespace kvda::servetest {
namespace {

// Runs the server as a child process, waits for the line that names its control endpoint, and cuts
// the endpoints and the stream id out of the printed text. The other functions build command lines
// for recorders and monitors and turn their output into values. The parsing rests on exact labels,
// spaces included, so a change in the program's wording must be followed here. A label that is not
// found gives an empty string or leaves default values and does not throw.
std::string line_after(const std::string &text, const std::string &label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  const size_t start = at + label.size();
  // The value ends at the next space or newline. When neither follows, find_first_of gives npos
  // and the huge count makes substr take the rest of the text.
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

}  // namespace

ServeProcess::ServeProcess(const std::string &rack, const std::vector<std::string> &args,
                           const std::string &host) {
  std::vector<std::string> argv = tooltest::kvda_argv(
      {"serve", rack, "--publish", "tcp://" + host + ":*", "--control", "tcp://" + host + ":*"});
  // The caller's arguments follow the fixed ones, so they can add options to the two endpoints.
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<Process>(argv);
  // A process that has ended also stops the wait, so a failed start is reported at once and not
  // after the full time-out. That is why running() is asked again below.
  const bool up = tooltest::wait_until(20, [&] {
    return !process_->running() || process_->out_so_far().find("control: ") != std::string::npos;
  });
  const std::string out = process_->out_so_far();
  if (!up || !process_->running()) {
    throw std::runtime_error("kvda serve did not start: " + out + process_->err_so_far());
  }
  // These three come from one snapshot of the output, so the data endpoint and the stream id must
  // be printed by the time the control line shows.
  publish_ = line_after(out, "data:    ");
  control_ = line_after(out, "control: ");
  stream_id_ = line_after(out, ", stream ");
}

ProcessResult ServeProcess::stop(double timeout_s) {
  process_->send(SIGTERM);
  return process_->wait(timeout_s);
}

ProcessResult serve_refusal(const std::vector<std::string> &args) {
  std::vector<std::string> a = {"serve"};
  a.insert(a.end(), args.begin(), args.end());
  return tooltest::kvda(a, 30);
}

std::vector<std::string> record_from_argv(const std::string &endpoint, const std::string &file,
                                          const std::vector<std::string> &args) {
  std::vector<std::string> a = {"record", "--from", endpoint, "-o", file, "--quiet"};
  a.insert(a.end(), args.begin(), args.end());
  return tooltest::kvda_argv(a);
}

std::vector<std::string> monitor_argv(const std::vector<std::string> &endpoints,
                                      const std::vector<std::string> &args) {
  std::vector<std::string> a = {"monitor"};
  a.insert(a.end(), endpoints.begin(), endpoints.end());
  a.insert(a.end(), args.begin(), args.end());
  return tooltest::kvda_argv(a);
}

// Parsed by hand: std::regex makes GCC 12 warn inside it in the sanitizer builds.
RecordedSpan recorded_span(const std::string &summary) {
  RecordedSpan s;
  const size_t at = summary.find(": stream ");
  if (at != std::string::npos) {
    char id[17] = {};
    unsigned long long first = 0, end = 0;
    // At most 16 hex digits are read, which with the closing zero fill id exactly. ": stream 00ab
    // run 2, frames 640 to 1280" converts four fields and gives first_frame 640 and end_frame
    // 1280.
    if (std::sscanf(summary.c_str() + at, ": stream %16[0-9a-f] run %u, frames %llu to %llu", id,
                    &s.run, &first, &end) == 4) {
      s.stream_id = id;
      s.first_frame = first;
      s.end_frame = end;
    }
  }
  const size_t missed = summary.find("  missed ");
  // Looked for separately from the span; without this text both missed counts stay 0.
  if (missed != std::string::npos) {
    unsigned long long blocks = 0, frames = 0;
    if (std::sscanf(summary.c_str() + missed, "  missed %llu blocks (%llu frames)", &blocks,
                    &frames) == 2) {
      s.missed_blocks = blocks;
      s.missed_frames = frames;
    }
  }
  return s;
}

nlohmann::json monitored_stream(const ProcessResult &r) {
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
  // EXPECT_FALSE lets the function go on, so the discarded value is tested again, and first,
  // before it is indexed.
  if (j.is_discarded() || j["streams"].size() != 1) {
    ADD_FAILURE() << "not one stream: " << r.out;
    return nlohmann::json::object();
  }
  return j["streams"][0];
}

}  // namespace kvda::servetest
