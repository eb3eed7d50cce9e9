// `kvda monitor ENDPOINT...`: subscribes to every endpoint and keeps each stream apart by its
// id. The live view redraws the terminal four times a second until Ctrl-C; `--once` waits until
// every endpoint has given its seconds of data (or ended, or fell silent) and prints once; it
// fails when an endpoint never described a stream.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>

#include "errors.h"
#include "interrupt.h"
#include "monitor_view.h"
#include "remote_commands.h"
#include "subscriber.h"

namespace kvda::tool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRefresh = std::chrono::milliseconds(250);

class Watcher : public StreamSink {
 public:
  explicit Watcher(double window_s) : window_s_(window_s) {}

  void described(const std::string &endpoint, const StreamDescription &d) override {
    watch(endpoint, d.stream_id).described(d);
    state(endpoint).silent = false;
  }
  void block(const StreamDescription &d, const wire::BlockView &b) override {
    const auto it = by_stream_.find(d.stream_id);
    if (it == by_stream_.end()) return;
    it->second->block(d, b, Clock::now());
    state(it->second->endpoint()).silent = false;
  }
  void missed(const StreamDescription &d, const MissedBlocks &m) override {
    const auto it = by_stream_.find(d.stream_id);
    if (it != by_stream_.end()) it->second->missed(m);
  }
  void ended(const StreamDescription &d, wire::EndReason, const std::string &text) override {
    const auto it = by_stream_.find(d.stream_id);
    if (it != by_stream_.end()) it->second->ended(text);
  }
  void silent(const std::string &endpoint, double seconds) override {
    state(endpoint).silent = true;
    state(endpoint).silent_s = seconds;
  }
  void rejected(const std::string &endpoint, const std::string &) override {
    ++state(endpoint).rejected;
  }

  void add_endpoint(const std::string &endpoint) { state(endpoint); }

  std::vector<const StreamWatch *> streams(Clock::time_point now) {
    std::vector<const StreamWatch *> out;
    for (auto &w : watches_) {
      w->age(now);
      out.push_back(w.get());
    }
    return out;
  }
  const std::vector<EndpointState> &endpoints() const { return endpoints_; }

  // --once: every endpoint has its seconds of data, or nothing more to give.
  bool settled(Clock::time_point now) const {
    for (const EndpointState &e : endpoints_) {
      if (e.silent) continue;
      bool have = false, over = true;
      for (const auto &w : watches_) {
        if (w->endpoint() != e.endpoint || !w->description()) continue;
        have = true;
        const bool running = w->description()->running() && w->end_text.empty();
        if (running && w->covered(now) < window_s_) over = false;
        if (running && !w->has_data()) over = false;
      }
      if (!have || !over) return false;
    }
    return true;
  }

 private:
  StreamWatch &watch(const std::string &endpoint, uint64_t id) {
    auto it = by_stream_.find(id);
    if (it == by_stream_.end()) {
      watches_.push_back(std::make_unique<StreamWatch>(endpoint, window_s_));
      it = by_stream_.emplace(id, watches_.back().get()).first;
    }
    return *it->second;
  }
  EndpointState &state(const std::string &endpoint) {
    for (EndpointState &e : endpoints_) {
      if (e.endpoint == endpoint) return e;
    }
    endpoints_.push_back(EndpointState{endpoint});
    return endpoints_.back();
  }

  double window_s_;
  std::vector<std::unique_ptr<StreamWatch>> watches_;
  std::map<uint64_t, StreamWatch *> by_stream_;
  std::vector<EndpointState> endpoints_;
};

struct TerminalSize {
  int rows = 24, columns = 80;
};

TerminalSize terminal_size() {
  TerminalSize t;
  winsize w{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_row > 0 && w.ws_col > 0) {
    t.rows = w.ws_row;
    t.columns = w.ws_col;
  }
  return t;
}

// Redraws from the top left: each line is cut to the width and cleared to its end, and what is
// left of an earlier, longer screen is cleared below.
void draw(const std::vector<std::string> &body) {
  const TerminalSize t = terminal_size();
  std::string screen = "\x1b[H";
  const size_t room = static_cast<size_t>(t.rows > 2 ? t.rows - 1 : 1);
  for (size_t i = 0; i < body.size() && i < room; ++i) {
    std::string line = body[i];
    if (i + 1 == room && body.size() > room) {
      line = "... " + std::to_string(body.size() - i) + " more lines (a larger window shows them)";
    }
    if (line.size() > static_cast<size_t>(t.columns)) line.resize(static_cast<size_t>(t.columns));
    screen += line + "\x1b[K\r\n";
  }
  screen += "\x1b[J";
  std::fwrite(screen.data(), 1, screen.size(), stdout);
  std::fflush(stdout);
}

std::vector<std::string> titled(const std::vector<std::string> &lines, size_t streams) {
  std::vector<std::string> body = {
      "kvda monitor: " + std::to_string(streams) + " stream(s), the last second  (Ctrl-C ends)",
      ""};
  body.insert(body.end(), lines.begin(), lines.end());
  return body;
}

}  // namespace

int run_monitor(const MonitorOptions &o) {
  if (o.json && !o.once) throw UsageError("--json goes with --once");
  InterruptGuard guard;
  zmq::context_t context(1);
  std::vector<std::unique_ptr<Subscription>> subscriptions;
  Watcher watcher(o.once ? o.seconds : 1.0);
  for (const std::string &e : o.subscriber.endpoints) {
    subscriptions.push_back(std::make_unique<Subscription>(context, e, o.subscriber));
    watcher.add_endpoint(e);
  }
  // --once gives up on an endpoint that never delivers after its seconds and the time-out.
  const Clock::time_point begun = Clock::now();
  const auto deadline =
      begun + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(o.seconds + o.subscriber.timeout + 2));
  if (!o.once) std::fputs("\x1b[2J", stdout);
  Clock::time_point next_draw = begun;
  while (InterruptGuard::signal() == 0) {
    poll_subscriptions(subscriptions, watcher, std::chrono::milliseconds(50));
    const Clock::time_point now = Clock::now();
    if (o.once) {
      if (watcher.settled(now) || now >= deadline) break;
      continue;
    }
    if (now >= next_draw) {
      const auto streams = watcher.streams(now);
      draw(titled(monitor_lines(streams, watcher.endpoints(), now), streams.size()));
      next_draw = now + kRefresh;
    }
  }
  if (!o.once) return kExitOk;
  const Clock::time_point now = Clock::now();
  const auto streams = watcher.streams(now);
  if (o.json) {
    std::puts(monitor_json(streams, watcher.endpoints(), now)
                  .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                  .c_str());
  } else {
    for (const std::string &line : monitor_lines(streams, watcher.endpoints(), now))
      std::puts(line.c_str());
  }
  if (InterruptGuard::signal() != 0) return kExitSignalBase + InterruptGuard::signal();
  // A script must not take an endpoint that never answered for one with nothing to report.
  std::string unheard;
  for (const EndpointState &e : watcher.endpoints()) {
    bool described = false;
    for (const StreamWatch *w : streams)
      described = described || (w->endpoint() == e.endpoint && w->description());
    if (!described) unheard += (unheard.empty() ? "" : ", ") + e.endpoint;
  }
  if (!unheard.empty()) throw Failure("no stream from " + unheard);
  return kExitOk;
}

}  // namespace kvda::tool
