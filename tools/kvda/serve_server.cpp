// The server's loop and its runs of acquisition: reading the ring into blocks, publishing them,
// noticing that the rack went quiet or was taken by another client, and ending each run with a
// last block that says why.
#include "serve_server.h"

#include <cstdio>
#include <random>

#include "errors.h"
#include "interrupt.h"
#include "record_plan.h"

namespace kvda::tool {
namespace {

constexpr double kFirstDataTimeout = 5.0;  // seconds from the start to the first data
constexpr double kStallTimeout = 2.0;      // seconds without new frames once data flows
constexpr auto kDescriptionEvery = std::chrono::seconds(1);
constexpr auto kRunningPoll = std::chrono::milliseconds(1);
constexpr auto kIdlePoll = std::chrono::milliseconds(50);
// The longest the loop publishes blocks without looking at its sockets: a reader that is behind
// has blocks ready for as long as it stays behind, and requests, subscriptions and descriptions
// must not wait for it to catch up.
constexpr auto kPumpTurn = std::chrono::milliseconds(20);

double seconds_between(Server::Clock::time_point a, Server::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

uint64_t random_stream_id() {
  std::random_device rd;
  uint64_t id = 0;
  while (id == 0)
    id = static_cast<uint64_t>(rd()) << 32 | rd();
  return id;
}

std::string security_note(const std::string &label) {
  if (label == "curve") return "CURVE: only the listed client keys";
  if (label == "loopback") return "loopback: programs on this host";
  return "open: anyone who can reach it may subscribe";
}

}  // namespace

uint64_t serve_block_frames(double frame_rate) {
  uint64_t frames = 64;
  while (frames < 65536 && static_cast<double>(frames * 2) <= frame_rate * 0.005)
    frames *= 2;
  return frames;
}

Server::Server(zmq::context_t &context, const ServeOptions &options, const ServeSecurity &security)
    : options_(options),
      publisher_(context, options.hwm),
      control_(context, zmq::socket_type::rep),
      raw_(options.raw) {
  if (security.server) zap_ = std::make_unique<ZapHandler>(context, security.clients);
  control_.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(kMaxRequestBytes));
  control_.set(zmq::sockopt::linger, 500);
  if (security.server) {
    make_curve_server(control_, *security.server);
    if (security.curve_data) make_curve_server(publisher_.socket(), *security.server);
  }
  try {
    publisher_.bind(options.publish);
  } catch (const zmq::error_t &e) {
    throw Failure("cannot bind the data socket to " + options.publish + ": " + e.what());
  }
  try {
    control_.bind(options.control);
  } catch (const zmq::error_t &e) {
    throw Failure("cannot bind the control socket to " + options.control + ": " + e.what());
  }
  facts_.stream_id = random_stream_id();
  facts_.started_utc = utc_now();
  facts_.publish = publisher_.endpoint();
  facts_.control = control_.get(zmq::sockopt::last_endpoint);
  facts_.data_security = security.server && security.curve_data ? "curve" : "open";
  facts_.control_security = security.server ? "curve" : "loopback";
  started_ = last_description_ = Clock::now();
}

Server::~Server() = default;

void Server::refresh_rack() {
  rack_ = read_rack_info(*session_);
  layout_ = recording_layout(rack_, static_cast<uint32_t>(session_->ring_samples()));
  facts_.block_frames = serve_block_frames(layout_.frame_rate);
}

int Server::run(std::unique_ptr<Session> &session) {
  owner_ = &session;
  session_ = session.get();
  refresh_rack();
  if (layout_.slots.empty()) {
    throw Failure("the rack at " + rack_.address + " has no module to serve");
  }
  std::printf("kvda serve: the rack at %s (%s), %zu slots, %.0f frames/s, stream %s\n",
              rack_.address.c_str(), rack_.identification.c_str(), layout_.slots.size(),
              layout_.frame_rate, stream_id_text(facts_.stream_id).c_str());
  std::printf("  data:    %s (%s)\n  control: %s (%s)\n", facts_.publish.c_str(),
              security_note(facts_.data_security).c_str(), facts_.control.c_str(),
              security_note(facts_.control_security).c_str());
  std::fflush(stdout);
  const std::string refused = begin_run();
  if (!refused.empty()) throw Failure("cannot start acquisition: " + refused);

  std::vector<zmq::pollitem_t> items = {{control_.handle(), 0, ZMQ_POLLIN, 0},
                                        {publisher_.socket().handle(), 0, ZMQ_POLLIN, 0}};
  if (zap_) items.push_back({zap_->socket().handle(), 0, ZMQ_POLLIN, 0});
  bool more = false;  // the last turn of publishing left blocks ready
  while (!rack_lost_ && InterruptGuard::signal() == 0) {
    try {
      zmq::poll(items, more ? std::chrono::milliseconds(0) : reader_ ? kRunningPoll : kIdlePoll);
    } catch (const zmq::error_t &e) {
      if (e.num() != EINTR) throw;
    }
    if (zap_ && (items[2].revents & ZMQ_POLLIN)) zap_->handle();
    if ((items[1].revents & ZMQ_POLLIN) && publisher_.take_subscriptions()) publish_description();
    if (items[0].revents & ZMQ_POLLIN) answer_requests();
    more = false;
    if (reader_) {
      more = pump();
      watch_rack();
    }
    if (Clock::now() - last_description_ >= kDescriptionEvery) publish_description();
  }
  if (!rack_lost_ && reader_) {
    end_run(wire::EndReason::shutdown,
            "the server was told to end (signal " + std::to_string(InterruptGuard::signal()) + ")");
  }
  run_.state = "ended";
  publish_description();
  if (rack_lost_) throw Failure(lost_message_);
  std::printf("kvda serve: ended; the rack is stopped\n");
  return kExitOk;
}

std::string Server::begin_run() {
  refresh_rack();
  reader::ReaderOptions ro;
  ro.block_frames = facts_.block_frames;
  ro.values = !raw_;
  reader_ = std::make_unique<reader::Reader>(
      layout_, reader::RingAccess::library(session_->ring(), session_->ring_samples()), ro);
  reader_->begin();
  if (kvda_start() < 0) {
    reader_.reset();
    const std::string why = library_message();
    return why.empty() ? "the library refused" : why;
  }
  ++run_.run;
  run_.state = "running";
  run_.codes = raw_;
  run_.end = wire::EndReason::none;
  run_.end_message.clear();
  run_.frames = run_.blocks = 0;
  next_rows_.assign(layout_.slots.size(), 0);
  next_frame_ = 0;
  published_frames_ = rate_frames_ = 0;
  rate_ = 0;
  run_started_ = last_data_ = rate_time_ = Clock::now();
  publish_description();
  return "";
}

void Server::publish(const reader::Block &block, wire::EndReason end, const std::string &why) {
  wire::BlockContext c;
  c.stream_id = facts_.stream_id;
  c.run = run_.run;
  c.codes = raw_;
  c.end = end;
  c.end_message = why;
  c.host_time_ns = host_time_ns();
  c.slots = &layout_.slots;
  wire::encode_block(block, c, &message_);
  publisher_.send(message_);
  for (size_t i = 0; i < block.slots.size() && i < next_rows_.size(); ++i)
    next_rows_[i] = block.slots[i].first_row + block.slots[i].rows;
  next_frame_ = block.first_frame + block.frames;
  run_.frames = next_frame_;
  run_.blocks = block.sequence + 1;
  stats_ = block.stats;
  backlog_ = block.backlog;
}

// Publishes the blocks that are ready, for one turn at most; whether it left some.
bool Server::pump() {
  const Clock::time_point turn_end = Clock::now() + kPumpTurn;
  bool more = false;
  while (reader_->next(&block_)) {
    publish(block_, wire::EndReason::none);
    if (reconnect_) pace_gap(block_);
    if (Clock::now() >= turn_end) {
      more = true;
      break;
    }
  }
  if (reconnect_) report_reconnection();
  gaps_ = reader_->gaps();
  const Clock::time_point now = Clock::now();
  if (reader_->frames_published() != published_frames_) {
    published_frames_ = reader_->frames_published();
    last_data_ = now;
  }
  const double window = seconds_between(rate_time_, now);
  if (window >= 1.0) {
    rate_ = static_cast<double>(published_frames_ - rate_frames_) / window;
    rate_frames_ = published_frames_;
    rate_time_ = now;
  }
  return more;
}

// A stream that went quiet: either the rack stopped sending on its own, or another client
// connected to it (the rack takes one control connection and the newcomer's kvda_init stops
// acquisition). A read on the control connection tells them apart without taking the rack.
void Server::watch_rack() {
  const double quiet = seconds_between(last_data_, Clock::now());
  if (quiet <= (reader_->started() ? kStallTimeout : kFirstDataTimeout)) return;
  char id[64];
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", quiet);
  if (reconnect_ && reader_->started()) {
    reconnect_rack(std::string("no data from the rack for ") + seconds + " s");
    return;
  }
  if (net_ctl_read(66, id, sizeof id) < 0) {
    rack_lost_ = true;
    lost_message_ = "lost the rack at " + rack_.address + ": it sent nothing for " + seconds +
                    " s and its control connection is gone. Another client (a second kvda "
                    "serve, kvda info, kvda record ...) has taken the rack, or the rack went "
                    "down.";
    end_run(wire::EndReason::rack_lost, lost_message_);
    return;
  }
  end_run(wire::EndReason::rack_silent, "the rack at " + rack_.address + " sent nothing for " +
                                            seconds + " s while acquisition ran; stopped");
}

void Server::end_run(wire::EndReason reason, const std::string &message) {
  std::string text = message;
  if (kvda_stop() < 0 && reason != wire::EndReason::rack_lost) {
    text += "; cannot stop acquisition: " + library_message();
  }
  // The last block carries the end, so each drained block waits until the next is known.
  reader::Block last;
  bool have = false;
  while (reader_->drain(&block_)) {
    if (have) publish(last, wire::EndReason::none);
    std::swap(last, block_);
    have = true;
  }
  if (!have) last = empty_block(reader_->stats());
  close_run(last, reason, text);
}

// A block of no frames where the run's next one would begin: the carrier of an end that no
// data block brought.
reader::Block Server::empty_block(const kvda_stats_t &stats) const {
  reader::Block b;
  b.sequence = run_.blocks;
  b.first_frame = next_frame_;
  b.stats = stats;
  b.slots.resize(layout_.slots.size());
  for (size_t i = 0; i < b.slots.size(); ++i)
    b.slots[i].first_row = next_rows_[i];
  return b;
}

// Publishes the run's last block with its end and leaves the run stopped.
void Server::close_run(const reader::Block &last, wire::EndReason reason, const std::string &text) {
  publish(last, reason, text);
  gaps_ = reader_->gaps();
  reader_.reset();
  run_.state = "stopped";
  run_.end = reason;
  run_.end_message = text;
  rate_ = 0;
  std::fprintf(stderr, "kvda serve: run %u ended after %llu frames: %s\n", run_.run,
               static_cast<unsigned long long>(run_.frames), text.c_str());
  publish_description();
}

void Server::publish_description() {
  const std::string text = describe_stream(facts_, rack_, layout_, run_)
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  publisher_.send_description(facts_.stream_id, run_.run, text);
  last_description_ = Clock::now();
}

}  // namespace kvda::tool
