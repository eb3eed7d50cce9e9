// The server's control requests: each one is read whole, parsed and checked before it acts,
// and every request gets exactly one reply, {"ok": true, ...} or {"ok": false, "error": ...}.
#include <cstdio>

#include "errors.h"
#include "serve_server.h"
#include "zmq_again.h"

namespace kvda::tool {
namespace {

using nlohmann::json;

constexpr int kRequestsPerTurn = 16;
constexpr size_t kMaxParts = 8;

json error_reply(const std::string &text) {
  return {{"ok", false}, {"error", text}};
}

json ok_reply(const char *request) {
  return {{"ok", true}, {"request", request}};
}

}  // namespace

void Server::answer_requests() {
  for (int turn = 0; turn < kRequestsPerTurn; ++turn) {
    // A request is one part; the parts of a longer message are read (a REP socket must take
    // the whole message before it may reply) but only counted.
    zmq::message_t part;
    if (!again_on_eintr([&] { return control_.recv(part, zmq::recv_flags::dontwait); })) return;
    const std::string first = part.to_string();
    size_t parts = 1;
    while (part.more() &&
           again_on_eintr([&] { return control_.recv(part, zmq::recv_flags::dontwait); }))
      parts = parts < kMaxParts ? parts + 1 : parts;
    json reply;
    if (parts != 1) {
      ++refused_requests_;
      reply = error_reply("a request is one message part, not several");
    } else {
      reply = answer(first);
    }
    const std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
    (void)again_on_eintr(
        [&] { return control_.send(zmq::buffer(text), zmq::send_flags::dontwait); });
  }
}

json Server::answer(const std::string &text) {
  ++requests_;
  try {
    return handle(parse_request(text));
  } catch (const RequestError &e) {
    ++refused_requests_;
    return error_reply(e.what());
  } catch (const Failure &e) {
    return error_reply(e.what());
  } catch (const std::exception &e) {
    return error_reply(std::string("internal error: ") + e.what());
  }
}

json Server::handle(const Request &r) {
  switch (r.kind) {
    case RequestKind::describe:
      return describe();
    case RequestKind::status:
      return status();
    case RequestKind::start: {
      if (reader_)
        return error_reply("acquisition runs already (run " + std::to_string(run_.run) + ")");
      const std::string refused = begin_run();
      if (!refused.empty()) return error_reply("cannot start acquisition: " + refused);
      json reply = ok_reply("start");
      reply["run"] = run_.run;
      return reply;
    }
    case RequestKind::stop: {
      if (!reader_) return error_reply("acquisition is stopped");
      end_run(wire::EndReason::stopped, "stopped by a stop request");
      json reply = ok_reply("stop");
      reply["run"] = run_.run;
      reply["frames"] = run_.frames;
      return reply;
    }
    case RequestKind::configure:
      return configure(r.configuration);
  }
  return error_reply("unknown request");
}

json Server::describe() const {
  json reply = ok_reply("describe");
  reply.update(describe_stream(facts_, rack_, layout_, run_));
  return reply;
}

json Server::status() const {
  const Clock::time_point now = Clock::now();
  json reply = ok_reply("status");
  json end = nullptr;
  if (run_.end != wire::EndReason::none) {
    end = {{"reason", wire::end_reason_name(run_.end)}, {"message", run_.end_message}};
  }
  reply.update({
      {"stream_id", stream_id_text(facts_.stream_id)},
      {"state", run_.state},
      {"run", run_.run},
      {"uptime_s", std::chrono::duration<double>(now - started_).count()},
      {"run_s", reader_ ? std::chrono::duration<double>(now - run_started_).count() : 0.0},
      {"frame_rate_hz", layout_.frame_rate},
      {"frames_per_second", rate_},
      {"frames", run_.frames},
      {"blocks", run_.blocks},
      {"statistics",
       {{"packets", stats_.packets},
        {"lost_packets", stats_.lost_packets},
        {"out_of_order", stats_.out_of_order},
        {"status", {stats_.status1, stats_.status2, stats_.status3, stats_.status4}}}},
      {"gaps",
       {{"lost_frames", gaps_.lost_frames},
        {"overrun_frames", gaps_.overrun_frames},
        {"invalid_frames", gaps_.invalid_frames},
        {"unknown_gaps", gaps_.unknown_gaps}}},
      {"backlog", {{"frames", backlog_.frames}, {"ring_share", backlog_.ring_share}}},
      {"subscribers", publisher_.subscribers()},
      {"blocks_sent", publisher_.blocks_sent()},
      // A PUB socket drops for a slow subscriber without telling the sender: each subscriber
      // counts what it missed from the block sequence numbers.
      {"subscriber_drops", nullptr},
      {"refused_clients", zap_ ? zap_->refused() : 0},
      {"requests", requests_},
      {"refused_requests", refused_requests_},
      {"end", end},
  });
  return reply;
}

json Server::configure(const Configuration &c) {
  if (reader_) {
    std::string text = "cannot configure while acquisition runs: send stop first";
    // The library has its own word for a divisor change while running; ask it (it changes
    // nothing then). Channel counts and ranges are not handed to it while the receiver runs.
    if (c.divisor && kvda_set_clock_divisor(*c.divisor) < 0) text += " (" + library_message() + ")";
    return error_reply(text);
  }
  try {
    apply_settings(c.channels, c.ranges, c.divisor.value_or(0));
  } catch (const Failure &e) {
    refresh_rack();
    publish_description();
    return error_reply(e.what());
  }
  if (c.raw) raw_ = run_.codes = *c.raw;
  refresh_rack();
  publish_description();
  json reply = describe();
  reply["request"] = "configure";
  return reply;
}

}  // namespace kvda::tool
