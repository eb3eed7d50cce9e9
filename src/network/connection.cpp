// Opening and closing the whole rack connection: the control connection, the stream socket on
// the first free local port, the port-change command, the identification text and the one
// receiver thread that matches the rack version.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/exported_data.h"
#include "network/control.h"
#include "network/net_api.h"
#include "network/net_state.h"
#include "network/receiver.h"

namespace kvda::net {

namespace {

constexpr int kStreamRecvTimeoutMs = 10;
constexpr int kStreamRecvBuffer = 0x100000;
constexpr char kIdPrefix[] = "RT_RACK_v";

std::uint16_t local_port = 0;

void close_msock() {
  platform::close_socket(msock);
  msock = platform::kNoSocket;
}

// Binds msock to the first free port of the stream range. Returns the port, or 0 with the last
// bind's error still in place for t_perror.
int bind_first_free_port() {
  for (int p = kFirstStreamPort; p <= kLastStreamPort; ++p) {
    if (platform::bind_any(msock, static_cast<std::uint16_t>(p)) == 0) return p;
  }
  return 0;
}

// The control connection to the rack at address_be, and the ring handed to the receivers.
// Returns 0 or the failure result; tsock stays open after a failed connection attempt.
int connect_control(std::uint32_t address_be, std::uint32_t *buffer, int length) {
  tsock = platform::tcp_socket();
  if (tsock == platform::kNoSocket) return -3;
  rack_address = address_be;
  set_ring(buffer, length);

  if (platform::connect_with_timeout(tsock, address_be, kRackControlPort) != 0) {
    t_perror(msg::connect_failed);
    return -1;
  }
  // Requests are small and strictly request/reply; never let one wait for a delayed ACK.
  platform::set_no_delay(tsock);

  {
    std::lock_guard<std::mutex> lock(ptr_lock);
    frame_cnt = 0;
  }
  do_quit.store(0);
  return 0;
}

// The stream socket on the first free port of the range, with the rack told about any other
// port than the first, the receive time-out and the receive buffer. Returns 0 or the failure
// result.
int open_stream_socket() {
  msock = platform::udp_socket();
  if (msock == platform::kNoSocket) {
    t_perror(msg::udp_socket_failed);
    return -1;
  }
  const int port = bind_first_free_port();
  if (port == 0) {
    t_perror(msg::bind_failed);
    close_msock();
    return -3;
  }
  local_port = static_cast<std::uint16_t>(port);
  if (port != kFirstStreamPort) {
    const int r = ctl_write(kPortChange + port, nullptr, 0);
    if (r < 0) {
      set_message<msg::port_change_failed>(r);
      close_msock();
      return r;
    }
  }
  if (platform::set_recv_timeout(msock, kStreamRecvTimeoutMs) != 0) {
    t_perror(msg::recv_timeout_failed);
    close_msock();
    return -4;
  }
  if (platform::set_recv_buffer(msock, kStreamRecvBuffer) != 0) {
    t_perror(msg::recv_buffer_failed);
    return -5;
  }
  return 0;
}

// Reads the identification text into id_text and terminates it after the last byte received as
// well as at the end of the buffer, since a rack server may send it without a NUL. Returns the
// read's result, with "Rack not found" when it failed.
int read_identification(char *id_text, int id_len) {
  const int r = ctl_read(kController, id_text, id_len);
  if (r < 0) {
    set_message<msg::rack_not_found>();
    return r;
  }
  id_text[id_len - 1] = '\0';
  if (r < id_len) id_text[r] = '\0';
  return r;
}

// Service mode captures the word stream of any rack; otherwise the rack version says which
// stream comes.
ReceiverKind receiver_for(bool have_version, int rack_version) {
  if (kvda_service_mode != 0) return ReceiverKind::service_capture;
  return have_version && rack_version >= 3 ? ReceiverKind::version3 : ReceiverKind::version2;
}

// Starts the receiver thread; a failure takes the stream side down again.
int run_receiver(ReceiverKind kind) {
  const int rc = start_receiver(kind);
  if (rc == 0) return 0;
  t_perror(msg::thread_failed, rc);
  stop_network();
  return -4;
}

}  // namespace

bool parse_rack_version(const char *text, int *version) {
  const std::size_t prefix_len = sizeof kIdPrefix - 1;
  if (std::strncmp(text, kIdPrefix, prefix_len) != 0) return false;
  const char *digits = text + prefix_len;
  char *end = nullptr;
  long v = std::strtol(digits, &end, 10);
  if (end == digits) return false;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *version = static_cast<int>(v);
  return true;
}

std::uint16_t stream_port() {
  return local_port;
}

int ctl_start(std::uint32_t *buffer, int length, const char *address, int *version, char *id_text,
              int id_len) {
  if (platform::net_startup() != 0) return -1;
  std::uint32_t address_be = 0;
  if (validate_ip(address, &address_be) != 1) return -2;
  // The receiver indexes the ring with length - 1, so anything else than a power of two (or no
  // buffer at all) would send it outside the caller's memory.
  if (buffer == nullptr || length <= 0 || (length & (length - 1)) != 0) return -2;

  // One rack connection per process: whatever an earlier start left open, a failed one
  // included, is released before a new one is made, so retrying never leaks.
  ctl_stop();

  int r = connect_control(address_be, buffer, length);
  if (r != 0) return r;
  r = open_stream_socket();
  if (r != 0) return r;

  // Without a usable buffer from the caller the text still has to be read to learn the version.
  char own_id[64];
  if (id_text == nullptr || id_len < 1) {
    id_text = own_id;
    id_len = static_cast<int>(sizeof own_id);
  }
  r = read_identification(id_text, id_len);
  if (r < 0) return r;
  int rack_version = 1;
  const bool have_version = parse_rack_version(id_text, &rack_version);
  if (version != nullptr) *version = rack_version;

  return run_receiver(receiver_for(have_version, rack_version));
}

void ctl_stop() {
  stop_network();
  give_up_control();
}

}  // namespace kvda::net
