// The subscribing side of `kvda serve`: a SUB socket per endpoint, the messages decoded and
// checked, and each stream (told apart by its id) followed run by run. The block sequence
// numbers show which blocks the server dropped for this subscriber; the sink hears of them as
// missed blocks with their exact frames and rows, so that nothing goes missing silently.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "remote_commands.h"
#include "stream_description.h"
#include "wire_format.h"

namespace kvda::tool {

// Blocks of a run that never arrived: frames [first_frame, first_frame + frames) and, per slot,
// rows [first_row, first_row + rows).
struct MissedBlocks {
  uint64_t first_sequence = 0;
  uint64_t blocks = 0;
  uint64_t first_frame = 0;
  uint64_t frames = 0;
  std::vector<uint64_t> first_row;
  std::vector<uint64_t> rows;
};

class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void described(const std::string & /*endpoint*/, const StreamDescription &) {}
  virtual void block(const StreamDescription &, const wire::BlockView &) {}
  virtual void missed(const StreamDescription &, const MissedBlocks &) {}
  // The run that blocks came from is over: its last block came, or a later description or run
  // says so.
  virtual void ended(const StreamDescription &, wire::EndReason, const std::string &) {}
  // Nothing came from the endpoint for `seconds`; said once until something comes again.
  virtual void silent(const std::string & /*endpoint*/, double /*seconds*/) {}
  virtual void rejected(const std::string & /*endpoint*/, const std::string & /*why*/) {}
};

// Follows one stream's runs and block numbers.
class StreamTracker {
 public:
  void description(const std::string &endpoint, StreamDescription d, StreamSink &sink);
  void block(const std::string &endpoint, const wire::BlockView &b, StreamSink &sink);

 private:
  bool matches_layout(const wire::BlockView &b, std::string *why) const;
  bool whole_blocks(const wire::Header &h, std::string *why) const;
  void end_run(wire::EndReason reason, const std::string &message, StreamSink &sink);

  std::optional<StreamDescription> description_;
  bool following_ = false;  // a run's blocks are coming
  uint32_t run_ = 0;
  uint32_t ended_run_ = 0;  // blocks of this run (or older) come too late
  uint64_t next_sequence_ = 0;
  uint64_t next_frame_ = 0;
  std::vector<uint64_t> next_rows_;
};

class Subscription {
 public:
  // Throws UsageError for an endpoint ZeroMQ does not take, Failure for unreadable key files.
  Subscription(zmq::context_t &context, const std::string &endpoint,
               const SubscriberOptions &options);
  zmq::socket_t &socket() { return socket_; }
  const std::string &endpoint() const { return endpoint_; }
  // Handles the messages waiting (a bounded number of them).
  void receive(StreamSink &sink);
  // Tells the sink once when nothing came for the time-out.
  void check_silence(StreamSink &sink);

 private:
  void handle(const std::vector<zmq::message_t> &parts, StreamSink &sink);
  void reject(const std::string &why, StreamSink &sink);

  std::string endpoint_;
  double timeout_;
  zmq::socket_t socket_;
  std::map<uint64_t, StreamTracker> streams_;
  std::chrono::steady_clock::time_point last_message_;
  bool silent_ = false;
};

// Waits up to `wait` for messages on any subscription and hands them to the sink, then checks
// every subscription for silence.
void poll_subscriptions(std::vector<std::unique_ptr<Subscription>> &subscriptions, StreamSink &sink,
                        std::chrono::milliseconds wait);

}  // namespace kvda::tool
