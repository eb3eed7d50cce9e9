// The running `kvda serve`: one thread that polls the control socket, the subscriptions and the
// ring in turn. Acquisition goes in runs (start to stop); each run's blocks are numbered from 0
// and its last block says why it ended. The rack's settings change only between runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "kvda/reader.h"
#include "reconnect.h"
#include "remote_commands.h"
#include "serve_publisher.h"
#include "serve_request.h"
#include "session.h"
#include "stream_description.h"
#include "zmq_security.h"

namespace kvda::tool {

// The sockets' protection, worked out from the options before anything is bound.
struct ServeSecurity {
  std::optional<KeyPair> server;  // CURVE on the control socket (and the data socket if asked)
  std::vector<std::string> clients;
  bool curve_data = false;
};

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  // Binds both sockets (so that an endpoint in use fails before the rack is taken).
  Server(zmq::context_t &context, const ServeOptions &options, const ServeSecurity &security);
  ~Server();

  // Serves the rack of `session` until SIGINT or SIGTERM (returns 0) or until the rack is
  // lost (throws Failure saying what happened, after telling the subscribers). With a plan to
  // reconnect, a stream that stops is bridged: the session is replaced by a new connection.
  int run(std::unique_ptr<Session> &session);
  void reconnect_with(const ReconnectPlan &plan) { reconnect_ = plan; }

 private:
  // Runs of acquisition (serve_server.cpp).
  std::string begin_run();  // "" when started, else why not
  void end_run(wire::EndReason reason, const std::string &message);
  bool pump();
  void watch_rack();
  void reconnect_rack(const std::string &why);  // serve_reconnect.cpp
  void end_run_without_rack(wire::EndReason reason, const std::string &message);
  reader::Block empty_block(const kvda_stats_t &stats) const;
  void close_run(const reader::Block &last, wire::EndReason reason, const std::string &text);
  void report_reconnection();
  void pace_gap(const reader::Block &block);
  void publish(const reader::Block &block, wire::EndReason end, const std::string &why = "");
  void publish_description();
  void refresh_rack();

  // Control requests (serve_control.cpp).
  void answer_requests();
  nlohmann::json answer(const std::string &text);
  nlohmann::json handle(const Request &request);
  nlohmann::json describe() const;
  nlohmann::json status() const;
  nlohmann::json configure(const Configuration &c);

  const ServeOptions &options_;
  Session *session_ = nullptr;
  std::unique_ptr<Session> *owner_ = nullptr;
  std::optional<ReconnectPlan> reconnect_;
  size_t reported_reconnections_ = 0;
  uint64_t gap_blocks_ = 0;  // blocks of reconnect gaps sent
  Publisher publisher_;
  zmq::socket_t control_;
  std::unique_ptr<ZapHandler> zap_;
  ServerFacts facts_;
  RunFacts run_;
  bool raw_;
  reader::RackInfo rack_;
  reader::Layout layout_;
  std::unique_ptr<reader::Reader> reader_;
  reader::Block block_;
  wire::BlockMessage message_;
  std::vector<uint64_t> next_rows_;  // first row of each slot's next block
  uint64_t next_frame_ = 0;
  kvda_stats_t stats_{};  // as the last block carried them
  reader::GapCounts gaps_;
  reader::Backlog backlog_;

  Clock::time_point started_;
  Clock::time_point run_started_;
  Clock::time_point last_data_;
  Clock::time_point last_description_;
  uint64_t published_frames_ = 0;  // frames the library published in this run
  // Frames published one rate window ago, for the measured rate.
  Clock::time_point rate_time_;
  uint64_t rate_frames_ = 0;
  double rate_ = 0;
  bool rack_lost_ = false;
  std::string lost_message_;
  unsigned long requests_ = 0, refused_requests_ = 0;
};

// Frames per block: a power of two of about 5 ms of the frame clock, 64 to 65536.
uint64_t serve_block_frames(double frame_rate);

}  // namespace kvda::tool
