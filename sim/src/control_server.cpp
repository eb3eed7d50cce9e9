// Control connection handling: accepts (replacing any previous connection), collects request
// headers and payloads from untrusted input, and sends the replies in order when they are due.
#include "control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wire.h"

namespace kvda::sim {
namespace {

// Serves one control client from a single thread that polls a wake pipe, the listening socket and
// the client. Received bytes gather in in_, parse() cuts complete requests from them, answer()
// runs each one against the rack state and queues its reply in out_, and flush() sends from the
// front of that queue once replies fall due. These steps share the connection fields without a
// lock, which holds because stop() joins the thread before touching them. Several steps can close
// the client on the way, so callers test client_ again before going on.
constexpr int32_t kMaxPayload = 65536;           // larger writes are refused, the link closed
constexpr size_t kMaxPendingOutput = 16u << 20;  // a peer that never reads is dropped
constexpr uint32_t kWriteBit = 0x10000;

}  // namespace

// The listening socket is borrowed: nothing in this class closes listen_fd, so its owner must keep
// it open until stop() has returned.
ControlServer::ControlServer(RackState &state, int listen_fd)
    : state_(state), listen_fd_(listen_fd) {}

ControlServer::~ControlServer() {
  stop();
}

bool ControlServer::start(std::string *error) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void ControlServer::stop() {
  if (thread_.joinable()) {
    const char c = 'q';
    // One byte in the pipe makes poll() return in run(), which leaves its loop before it looks at
    // the other descriptors.
    ssize_t ignored = ::write(wake_[1], &c, 1);
    (void)ignored;
    thread_.join();
  }
  close_client();
  for (int &fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void ControlServer::run() {
  for (;;) {
    int timeout = -1;
    bool want_write = false;
    if (client_ >= 0 && !out_.empty()) {
      const auto now = Clock::now();
      if (out_.front().due <= now) {
        want_write = true;
      } else {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(out_.front().due - now);
        // The cast drops the fraction, so one millisecond is added: 0.4 ms left gives 0 + 1 = 1.
        // Without it poll() would return at once and the loop would spin until the reply is due.
        timeout = static_cast<int>(ms.count()) + 1;
      }
    }
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {client_, 0, 0}};
    nfds_t count = 2;
    if (client_ >= 0) {
      // While closing_ is set, input is not polled for; unread bytes would otherwise make poll()
      // return at once, over and over. POLLHUP and POLLERR are reported even when not asked for.
      fds[2].events = static_cast<short>((closing_ ? 0 : POLLIN) | (want_write ? POLLOUT : 0));
      count = 3;
    }
    const int r = ::poll(fds, count, timeout);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents) break;  // stop
    if (fds[1].revents & POLLIN) accept_client();
    if (client_ >= 0 && count == 3 && fds[2].revents) {
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!closing_) {
          const Received got = receive();
          if (got == Received::error) {
            close_client();
            continue;
          }
          parse();
          if (client_ >= 0 && got == Received::end) {
            // The peer has finished sending: answer what it sent, then close.
            closing_ = true;
            close_when_sent_ = true;
          }
        } else if (fds[2].revents & (POLLHUP | POLLERR)) {
          close_client();
          continue;
        }
      }
    }
    flush();
    if (client_ >= 0 && close_when_sent_ && out_.empty()) close_client();
  }
}

void ControlServer::accept_client() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (client_ >= 0) {
    state_.event("control connection replaced");
    close_client();
  }
  client_ = fd;
  state_.on_connection(peer);
}

void ControlServer::close_client() {
  if (client_ < 0) return;
  ::close(client_);
  client_ = -1;
  in_.clear();
  out_.clear();
  out_bytes_ = 0;
  closing_ = false;
  close_when_sent_ = false;
  state_.on_disconnect();
}

ControlServer::Received ControlServer::receive() {
  uint8_t buf[16384];
  for (int i = 0; i < 64; ++i) {  // bounded, so that one peer cannot starve the stop request
    const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.insert(in_.end(), buf, buf + n);
      // Complete requests are consumed once more than 262144 bytes have gathered, so a fast sender
      // does not grow the buffer for the whole loop. If parse() closes the client, the next recv()
      // gets descriptor -1 and fails, which ends the loop.
      if (in_.size() > 4 * static_cast<size_t>(kMaxPayload)) parse();
      continue;
    }
    if (n == 0) return Received::end;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::some;
    if (errno == EINTR) continue;
    return Received::error;
  }
  return Received::some;
}

void ControlServer::parse() {
  size_t pos = 0;
  while (!closing_ && in_.size() - pos >= 8) {
    Request req;
    req.command = wire::get_le32(&in_[pos]);
    req.length = static_cast<int32_t>(wire::get_le32(&in_[pos + 4]));
    size_t need = 8;
    if (req.command & kWriteBit) {
      if (req.length < 0 || req.length > kMaxPayload) {
        // The payload's end cannot be found: refuse the request and end the connection.
        pos = in_.size();
        closing_ = true;
        in_.clear();
        answer(req);
        if (client_ < 0) return;
        if (out_.empty()) {
          close_client();
        } else {
          out_.back().close_after = true;
        }
        return;
      }
      need += static_cast<size_t>(req.length);
      // An incomplete payload stays in in_ for the next call: a write of length 4 needs 12 bytes,
      // so with 10 present nothing of it is consumed.
      if (in_.size() - pos < need) break;
      req.payload.assign(in_.begin() + static_cast<long>(pos + 8),
                         in_.begin() + static_cast<long>(pos + need));
    }
    pos += need;
    answer(req);
    if (client_ < 0) return;  // closed while answering; its input is gone
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<long>(pos));
}

void ControlServer::answer(const Request &req) {
  Reply reply = state_.execute(req);
  if (reply.close_connection) {
    // Replies still queued go out first; nothing after this request is read.
    closing_ = true;
    if (out_.empty()) {
      close_client();
    } else {
      out_.back().close_after = true;
    }
    return;
  }
  const ReplyTransport t = state_.transport(req.command);
  if (t.no_reply) return;
  const bool read = (req.command & 0x70000) == 0 && static_cast<int32_t>(reply.status) >= 0;
  Output out;
  // The header carries the announced length, and only the oversize fault changes it. With a
  // 100-byte payload and cut_after 10 it still says 100, but 10 bytes follow and the connection
  // ends.
  size_t announced = read ? reply.payload.size() : 0;
  if (read && t.oversize > 0) {
    reply.payload.insert(reply.payload.end(), t.oversize, 0x5A);
    announced = reply.payload.size();
  }
  if (read && t.cut_after >= 0 && static_cast<size_t>(t.cut_after) < reply.payload.size()) {
    reply.payload.resize(static_cast<size_t>(t.cut_after));
    out.close_after = true;
    closing_ = true;
  }
  out.bytes.resize(8);
  wire::put_le32(&out.bytes[0], reply.status);
  wire::put_le32(&out.bytes[4], static_cast<uint32_t>(announced));
  if (read) out.bytes.insert(out.bytes.end(), reply.payload.begin(), reply.payload.end());
  const auto now = Clock::now();
  // flush() looks only at the front, so due times must not go backwards: after a reply delayed by
  // 500 ms, one without delay takes the same due time and waits behind it.
  out.due = std::max(now + std::chrono::milliseconds(t.delay_ms), last_due_);
  last_due_ = out.due;
  out_bytes_ += out.bytes.size();
  out_.push_back(std::move(out));
  if (out_bytes_ > kMaxPendingOutput) {
    state_.event("control peer does not read its replies; connection closed");
    close_client();
  }
}

void ControlServer::flush() {
  while (client_ >= 0 && !out_.empty() && out_.front().due <= Clock::now()) {
    Output &o = out_.front();
    while (o.sent < o.bytes.size()) {
      // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which by
      // default ends the process.
      const ssize_t n = ::send(client_, o.bytes.data() + o.sent, o.bytes.size() - o.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        o.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      close_client();
      return;
    }
    // Copied first because pop_front() destroys the reply that o refers to.
    const bool close_after = o.close_after;
    out_bytes_ -= o.bytes.size();
    out_.pop_front();
    if (close_after) {
      close_client();
      return;
    }
  }
}

}  // namespace kvda::sim
