// The control channel's wire protocol: one request header (and payload) out, one reply header
// (and payload) back, over the single TCP connection tsock. Replies are untrusted: every receive
// is bounded in time and size, and an exchange that leaves the connection out of step with the
// rack server closes it instead of guessing where the next reply starts.
#include <chrono>
#include <cstring>

#include "kvda.h"
#include "network/control.h"
#include "network/net_api.h"
#include "network/net_state.h"

namespace kvda::net {

namespace {

// Excess bytes of an oversize read reply that are read and dropped to stay in step; a reply
// announcing more than this is not worth waiting for and costs the connection instead.
constexpr int kMaxDrain = 64 * 1024;

int request_timeout = kDefaultRequestTimeoutMs;

void put_le32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_le32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The rack server's failure code: the status word's upper 16 bits read as a signed number.
int failure_code(std::uint32_t status) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(status >> 16));
}

bool send_all(const void *data, int len) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  while (len > 0) {
    int n = platform::send_bytes(tsock, p, len);
    if (n <= 0) return false;
    p += n;
    len -= n;
  }
  return true;
}

// The whole reply to one request has to arrive within the request time-out, however the rack
// server splits it, so a server that trickles bytes cannot hold the application either.
using Clock = std::chrono::steady_clock;

// The overall bound of bound_requests_for, if one is set.
bool bounded = false;
bool ran_out = false;
Clock::time_point bound_end;

class Deadline {
 public:
  Deadline() : end_(Clock::now() + std::chrono::milliseconds(request_timeout)) {
    if (bounded && bound_end < end_) {
      end_ = bound_end;
      by_bound_ = true;
    }
  }
  int remaining_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    if (left.count() > 0) return static_cast<int>(left.count());
    if (by_bound_) ran_out = true;
    return 0;
  }

 private:
  Clock::time_point end_;
  bool by_bound_ = false;
};

// A request made after the overall bound has passed gets no time at all.
bool past_the_bound() {
  if (!bounded || Clock::now() < bound_end) return false;
  ran_out = true;
  give_up_control();
  return true;
}

// Receives exactly len bytes before the deadline. Returns the number of bytes received; fewer
// than len means the connection closed, failed or went silent.
int recv_all(const Deadline &deadline, void *buffer, int len) {
  auto *p = static_cast<std::uint8_t *>(buffer);
  int got = 0;
  while (got < len) {
    if (platform::wait_readable(tsock, deadline.remaining_ms()) != 1) break;
    int n = platform::recv_bytes(tsock, p + got, len - got);
    if (n <= 0) break;
    got += n;
  }
  if (got < len) deadline.remaining_ms();  // notes a reply cut short by the overall bound
  return got;
}

bool drain(const Deadline &deadline, int len) {
  std::uint8_t scratch[512];
  while (len > 0) {
    int piece = len < static_cast<int>(sizeof scratch) ? len : static_cast<int>(sizeof scratch);
    if (recv_all(deadline, scratch, piece) != piece) return false;
    len -= piece;
  }
  return true;
}

bool send_header(std::uint32_t command, int len) {
  std::uint8_t header[8];
  put_le32(header, command);
  put_le32(header + 4, static_cast<std::uint32_t>(len));
  return send_all(header, sizeof header);
}

// Reads the 8-byte reply header, however it is split on the wire. Without a whole header the
// connection is out of step and is given up.
bool recv_header(const Deadline &deadline, std::uint32_t *status, std::int32_t *length) {
  std::uint8_t header[8];
  if (recv_all(deadline, header, sizeof header) != static_cast<int>(sizeof header)) {
    give_up_control();
    return false;
  }
  *status = get_le32(header);
  *length = static_cast<std::int32_t>(get_le32(header + 4));
  return true;
}

}  // namespace

void t_perror(msg prefix, int error) {
  char text[256];
  platform::error_text(error, text, sizeof text);
  set_message<msg::system_error>(message_text(prefix), text);
}

void t_perror(msg prefix) {
  t_perror(prefix, platform::last_error());
}

void set_request_timeout_ms(int milliseconds) {
  request_timeout = milliseconds < 1 ? 1 : milliseconds;
}

int request_timeout_ms() {
  return request_timeout;
}

void bound_requests_for(int milliseconds) {
  bound_end = Clock::now() + std::chrono::milliseconds(milliseconds);
  bounded = true;
  ran_out = false;
}

namespace {
Clock::duration paused_left{};
}  // namespace

void pause_bound() {
  if (!bounded) return;
  paused_left = bound_end - Clock::now();
  bounded = false;
}

void resume_bound() {
  bound_end = Clock::now() + paused_left;
  bounded = true;
}

void unbound_requests() {
  bounded = false;
}

bool requests_ran_out() {
  return ran_out;
}

void give_up_control() {
  if (tsock == platform::kNoSocket) return;
  platform::shutdown_both(tsock);
  platform::close_socket(tsock);
  tsock = platform::kNoSocket;
}

int validate_ip(const char *text, void *address_out) {
  std::uint32_t address_be = 0;
  if (!platform::parse_ipv4(text, &address_be)) return 0;
  if (address_out != nullptr) std::memcpy(address_out, &address_be, sizeof address_be);
  return 1;
}

int ctl_read(int address, void *buffer, int len) {
  // Nothing is sent for a request that could not be carried out; that counts as a failed send.
  if (tsock == platform::kNoSocket || len < 0 || (len > 0 && buffer == nullptr)) return -1;
  if (past_the_bound()) return -2;
  if (!send_header(static_cast<std::uint32_t>(address), len)) {
    give_up_control();
    return -1;
  }
  Deadline deadline;
  std::uint32_t status;
  std::int32_t n;
  if (!recv_header(deadline, &status, &n)) return -2;
  if ((status & 0x80000000u) != 0) return failure_code(status);
  if (n == 0) return 0;
  if (n < 0) {
    // No way to tell how many bytes follow: the connection cannot be kept in step.
    give_up_control();
    return -2;
  }
  int wanted = n < len ? n : len;
  int got = recv_all(deadline, buffer, wanted);
  if (got < wanted) {
    give_up_control();
    return got;
  }
  // A reply longer than asked for: the caller gets what it asked for and the rest is read and
  // dropped, keeping the connection in step; an excess too large or too slow to drop costs the
  // connection instead, so a later request fails at once rather than reading stale bytes.
  int excess = n - wanted;
  if (excess > 0 && (excess > kMaxDrain || !drain(deadline, excess))) give_up_control();
  return got;
}

int ctl_write(int command, const void *data, int len) {
  if (tsock == platform::kNoSocket || len < 0 || (len > 0 && data == nullptr)) return -1;
  if (past_the_bound()) return -2;
  if (!send_header(static_cast<std::uint32_t>(command) + static_cast<std::uint32_t>(kWriteBit),
                   len) ||
      (len > 0 && !send_all(data, len))) {
    give_up_control();
    return -1;
  }
  Deadline deadline;
  std::uint32_t status;
  std::int32_t n;
  if (!recv_header(deadline, &status, &n)) return -2;
  if ((status & 0x80000000u) != 0) return failure_code(status);
  return len;
}

}  // namespace kvda::net
