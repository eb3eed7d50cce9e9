// `kvda record --from ENDPOINT`: the recorder and its file formats fed from a served stream
// instead of a rack (remote_recorder.h), with the command's own checks and loop.
#include <memory>

#include "errors.h"
#include "interrupt.h"
#include "record_output.h"
#include "remote_commands.h"
#include "remote_recorder.h"
#include "subscriber.h"

namespace kvda::tool {
namespace {

using Clock = std::chrono::steady_clock;

// Looks at how often an option was given on the command line, not at its value, so defaults are
// not refused. Each name must be registered on `record`, because CLI11's count() throws for an
// unknown one.
void refuse_rack_options(const CLI::App *record) {
  for (const char *name : {"ADDR", "--divisor", "--channels", "--range", "--ring", "--sync-every",
                           "--reconnect", "--reconnect-for"}) {
    if (record->count(name) != 0) {
      throw UsageError(std::string(name) +
                       " belongs to the rack, which the server owns: give it to kvda serve "
                       "(or a configure request), not with --from");
    }
  }
}

}  // namespace

int run_record_from(const RecordOptions &o, const RecordFromOptions &from) {
  refuse_rack_options(from.record);
  if (o.output.empty() && o.format != "null") throw UsageError("give the output file: -o FILE");
  const Format format = choose_format(o.output, o.format);
  const WriterOptions writer = checked_writer_options(o, format);
  // The two tests are equal when both or neither are given, so exactly one must be positive: 10
  // seconds and 0 frames pass, 0 and 0 do not.
  if ((o.seconds > 0) == (o.frames > 0)) throw UsageError("give either --seconds or --frames");
  // Needs a non-empty list, which run_record_command() checks before calling. Only the first
  // endpoint is used.
  const std::string &endpoint = from.subscriber.endpoints.front();

  InterruptGuard guard;
  // Declared before the subscriptions so that it is destroyed after them, as locals go in reverse
  // order.
  zmq::context_t context(1);
  std::vector<std::unique_ptr<Subscription>> subscriptions;
  subscriptions.push_back(std::make_unique<Subscription>(context, endpoint, from.subscriber));
  RemoteRecorder recorder(o, format, writer);
  const Clock::time_point begun = Clock::now();
  try {
    while (!recorder.done()) {
      if (InterruptGuard::signal() != 0) {
        recorder.interrupt();
        break;
      }
      poll_subscriptions(subscriptions, recorder, std::chrono::milliseconds(50));
      recorder.check_writer();
      recorder.check_start(endpoint, std::chrono::duration<double>(Clock::now() - begun).count(),
                           from.subscriber.timeout);
    }
  } catch (...) {
    // The recorder gets the same interrupt() as after a signal before the exception goes on to the
    // caller.
    recorder.interrupt();
    throw;
  }
  // Nothing was recorded, so there is no report: a signal becomes an exit status, and otherwise
  // the recorder's own reason is thrown. A recording that had started goes on to report() even
  // when interrupted.
  if (!recorder.started()) {
    if (InterruptGuard::signal() != 0) return kExitSignalBase + InterruptGuard::signal();
    throw Failure(recorder.failure());
  }
  return recorder.report(endpoint);
}

// The presence of an endpoint chooses between served stream and rack. Options that only concern a
// subscription are refused for a rack rather than silently ignored.
int run_record_command(const RecordOptions &record, const RecordFromOptions &from) {
  if (!from.subscriber.endpoints.empty()) return run_record_from(record, from);
  for (const char *name : {"--timeout", "--hwm", "--curve-server", "--curve-key"}) {
    if (from.record->count(name) != 0) throw UsageError(std::string(name) + " goes with --from");
  }
  return run_record(record);
}

}  // namespace kvda::tool
