// Fuzz target: arbitrary reply bytes from a fake rack server on the control connection. The
// input is a short program of requests (reads, writes, the identification, a whole module
// discovery with its calibration image) followed by the bytes the peer answers with; the
// connection is one end of a socket pair whose other end holds those bytes and is then shut.
// A read must never write past the length it was given, nor return more than it; the message
// buffer must stay terminated; nothing may wait beyond the request time-out.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "kvda.h"
#include "kvda_ctrl/ctrl_ops.h"
#include "kvda_ctrl/ctrl_state.h"
#include "network/control.h"
#include "network/net_state.h"

namespace {

using kvda::fuzz::Input;
namespace net = kvda::net;
namespace ctrl = kvda::ctrl;

enum Op : std::uint8_t { kRead, kReadAny, kWrite, kIdentify, kDiscover, kOpCount };

constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0xA5;
constexpr int kMaxLen = 4096;
constexpr std::size_t kMaxPeerBytes = 64 * 1024;
constexpr int kHeaderSize = 16;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

std::uint8_t blank_header[kHeaderSize];

const std::uint8_t *KVDA_CALL describe_blank(int) {
  return blank_header;
}

// Reads up to len bytes into a buffer with guard bytes behind it.
void guarded_read(int address, int len) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(len) + kGuard, kGuardByte);
  const int r = net_ctl_read(address, buf.data(), len);
  if (r > len) fail("read returned more than asked for");
  for (std::size_t i = static_cast<std::size_t>(len); i < buf.size(); ++i) {
    if (buf[i] != kGuardByte) fail("read wrote past its length");
  }
}

void identify(int id_len) {
  std::vector<char> id(static_cast<std::size_t>(id_len) + kGuard, static_cast<char>(kGuardByte));
  const int r = net_ctl_read(66, id.data(), id_len);
  if (r > id_len) fail("identification longer than its buffer");
  for (std::size_t i = static_cast<std::size_t>(id_len); i < id.size(); ++i) {
    if (static_cast<std::uint8_t>(id[i]) != kGuardByte) fail("identification past its buffer");
  }
  if (r < 0) return;
  id[static_cast<std::size_t>(id_len) - 1] = '\0';
  if (r < id_len) id[static_cast<std::size_t>(r)] = '\0';
  int version = 0;
  net::parse_rack_version(id.data(), &version);
}

void discover(int rack_version, bool with_callback) {
  std::memset(kvdcfg, 0, sizeof kvdcfg);
  ctrl::min_clkdiv = 0x3FFF;
  ctrl::min_clkdiv_no_dec = 0;
  ctrl::blank_eeprom_init = with_callback ? describe_blank : nullptr;
  const int base = rack_version <= 1 ? 384 : (rack_version == 2 ? 192 : 48);
  const ctrl::discovery_result found = ctrl::discover_modules(rack_version, base);
  if (found.image_size < 0) fail("negative image size");
  if (ctrl::load_calibration_image(found) == 0) {
    std::free(ctrl::eeprom_buffer);
    ctrl::eeprom_buffer = nullptr;
  }
  for (int s = 0; s < 8; ++s) {
    ctrl::eeproms[s] = nullptr;
  }
  std::memset(kvdcfg, 0, sizeof kvdcfg);
  ctrl::blank_eeprom_init = nullptr;
}

// The requests reach the peer's end; they are read and dropped so that writes never block.
void drain_requests(int peer) {
  std::uint8_t scratch[4096];
  while (recv(peer, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
}

void run_op(Input &in, int peer) {
  const std::uint8_t kind = in.u8() % kOpCount;
  const std::uint8_t arg = in.u8();
  const int len = in.u16() % (kMaxLen + 1);
  switch (kind) {
    case kRead:
      guarded_read(kvda::kEepromBase + arg % 8, len);
      break;
    case kReadAny:
      guarded_read(arg, len);
      break;
    case kWrite: {
      const std::vector<std::uint8_t> payload(static_cast<std::size_t>(len), arg);
      const int r = net_ctl_write(0x10000 * (arg & 7) + arg, payload.data(), len);
      if (r > 0 && r != len) fail("write returned neither its length nor a failure");
      break;
    }
    case kIdentify:
      identify(1 + arg % 64);
      break;
    case kDiscover:
      discover(1 + arg % 4, (len & 1) != 0);
      break;
  }
  drain_requests(peer);
  if (std::memchr(kvda_message, '\0', sizeof kvda_message) == nullptr) {
    fail("message buffer lost its terminator");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Input in(data, size);
  const int ops = 1 + in.u8() % 8;
  std::vector<std::uint8_t> program;
  for (int i = 0; i < 4 * ops; ++i) {
    program.push_back(in.u8());
  }
  std::size_t got = 0;
  std::memset(blank_header, 0, sizeof blank_header);
  std::memcpy(blank_header, in.bytes(kHeaderSize, &got), got);
  const std::uint8_t *reply = in.bytes(kMaxPeerBytes, &got);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  // The whole reply is there before the first request, then the peer hangs up: a reply that is
  // short ends in end-of-stream rather than in a wait.
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  for (std::size_t off = 0; off < got;) {
    const ssize_t n = send(pair[1], reply + off, got - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);

  net::tsock = pair[0];
  net::set_request_timeout_ms(50);
  kvda_message[0] = '\0';
  Input program_in(program.data(), program.size());
  for (int i = 0; i < ops; ++i) {
    run_op(program_in, pair[1]);
  }
  net::give_up_control();  // closes pair[0] unless a failed exchange already did
  close(pair[1]);
  return 0;
}
