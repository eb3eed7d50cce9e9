// The stream receivers' fuzz harness: set-up of records, ring and flags from the input, the
// datagram queue behind the wrapped recvfrom, and the checks of published sample words.
#include "fuzz/datagram_feed.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvda.h"
#include "network/net_state.h"
#include "network/receiver_v2.h"

namespace kvda::fuzz {

namespace {

constexpr std::uint32_t kRackHost = 0x7F000001;   // 127.0.0.1
constexpr std::uint32_t kOtherHost = 0x7F000002;  // 127.0.0.2

std::vector<Datagram> queue;
std::size_t next_index = 0;
std::size_t window_first = 0;
std::size_t window_count = 0;
bool timed_out_before_next = false;
Check check_hook = nullptr;

// What every receive does first: the check, the end of the input, a time-out the input asks
// for. False when nothing is handed out this time (errno is then set as the socket sets it).
bool begin_receive() {
  if (check_hook != nullptr) check_hook();
  window_first = next_index;
  window_count = 0;
  if (next_index >= queue.size()) {
    kvda::net::do_quit.store(1);
    errno = EAGAIN;
    return false;
  }
  if ((queue[next_index].control & kTimeOutFirst) != 0 && !timed_out_before_next) {
    timed_out_before_next = true;
    errno = EAGAIN;
    return false;
  }
  timed_out_before_next = false;
  return true;
}

// Hands out the next datagram into buffer (cut to capacity, as the socket cuts it), after the
// application-side calls its control byte asks for: the fuzzing thread is the receiver thread
// here, and the receive is where those calls could interleave with the real one too.
std::size_t deliver(void *buffer, std::size_t capacity, sockaddr *from, socklen_t *fromlen) {
  const Datagram &d = queue[next_index++];
  ++window_count;
  if ((d.control & kAnnounce) != 0) net_ctl_clear_stats();
  if ((d.control & kSyncRequest) != 0) kvda_sync_frame_request();
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl((d.control & kForeign) != 0 ? kOtherHost : kRackHost);
  if (from != nullptr && fromlen != nullptr) {
    std::memcpy(from, &sin, std::min<std::size_t>(*fromlen, sizeof sin));
    *fromlen = sizeof sin;
  }
  const std::size_t n = std::min(capacity, d.size);
  if (n > 0) std::memcpy(buffer, d.data, n);
  return n;
}

}  // namespace

void fail(const char *what) {
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

std::uint32_t Ring::word(int i) const {
  std::uint32_t w;
  std::memcpy(&w, storage.get() + 4 * static_cast<std::size_t>(i), sizeof w);
  return w;
}

void reset_stream_state() {
  using namespace kvda::net;
  buffer_ptr = 0;
  frame_cnt = 0;
  kvda_stats = kvda_stats_t{};
  xs = kvda_stats_t{};
  new_stream.store(0);
  sync_mod_0_ch_0.store(0);
  ext_sync_state = -1;
  do_quit.store(0);
  rack_address = 0;
  set_ring(nullptr, 0);
  pkt_cnt = 0;
  pkt_ptr = 0;
  chk_cnt = 0;
  std::memset(pktbuf64, 0, sizeof pktbuf64);
  std::memset(kvdcfg, 0, sizeof kvdcfg);
  kvda_service_mode = 0;
  queue.clear();
  next_index = 0;
  window_first = 0;
  window_count = 0;
  timed_out_before_next = false;
  check_hook = nullptr;
}

std::uint8_t install_setup(Input &in, Ring &ring, bool allow_service) {
  using namespace kvda::net;
  for (int s = 0; s < 8; ++s) {
    kvda_slot_t &rec = kvdcfg[s];
    rec.type = in.u8();
    const std::uint8_t b = in.u8();
    rec.num_channels = static_cast<std::uint8_t>(b & 0x3F);
    rec.adc_bits = (b & 0x40) != 0 ? 18 : 16;
    rec.flags = (b & 0x80) != 0 ? 0x100 : 0;
  }
  const int log2 = in.u8() % (kMaxRingLog2 + 1);
  const std::uint8_t flags = in.u8();
  const int start = in.u16();

  ring.entries = 1 << log2;
  ring.service = allow_service && (flags & kService) != 0;
  const std::size_t bytes = static_cast<std::size_t>(ring.entries) * (ring.service ? 2 : 4);
  ring.storage.reset(new std::uint8_t[bytes]);
  std::memset(ring.storage.get(), 0xEE, bytes);

  kvda_service_mode = ring.service ? 1 : 0;
  set_ring(reinterpret_cast<std::uint32_t *>(ring.storage.get()), ring.entries);
  // Left by an earlier connection, possibly with a larger ring.
  buffer_ptr = start;
  new_stream.store((flags & kPending) != 0 ? 1 : 0);
  ext_sync_state = (flags & kLevelSeen) == 0 ? -1 : ((flags & kLevelHigh) != 0 ? 0x8000 : 0);
  rack_address = (flags & kFilter) != 0 ? htonl(kRackHost) : 0;
  return flags;
}

void queue_datagrams(Input &in) {
  while (in.left() > 0) {
    Datagram d{};
    d.control = in.u8();
    const std::size_t len = in.u16() & kMaxDatagramBytes;
    d.data = in.bytes(len, &d.size);
    queue.push_back(d);
  }
}

void set_check(Check check) {
  check_hook = check;
}

Window last_window() {
  return Window{queue.data() + window_first, window_count};
}

void check_words(const Ring &ring, int from, int count, const std::vector<std::uint32_t> &payloads,
                 bool wide18) {
  const int mask = ring.entries - 1;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t w = ring.word((from + i) & mask);
    if (w == KVDA_MARKER) {
      if (i + 1 >= count) fail("marker pair cut by the published index");
      const std::uint32_t payload = ring.word((from + i + 1) & mask);
      if (std::find(payloads.begin(), payloads.end(), payload) == payloads.end()) {
        fail("marker with an unknown payload");
      }
      ++i;
      continue;
    }
    const kvda_slot_t &rec = kvdcfg[w >> 29];
    if (rec.type == 0) fail("data word of an empty slot");
    const std::uint32_t channel = (w >> 24) & 0x1F;
    if (channel > ((rec.num_channels - 1u) & 0x1Fu)) fail("channel outside the slot's mask");
    const std::uint32_t code_limit = wide18 && rec.adc_bits == 18 ? 0x3FFFF : 0xFFFF;
    if ((w & 0xFFFFFF) > code_limit) fail("code wider than the converter");
  }
}

}  // namespace kvda::fuzz

using namespace kvda::fuzz;

// The library's datagram receives. A time-out and the end of the input look as they do on the
// real socket: -1 with EAGAIN.
extern "C" ssize_t __wrap_recvfrom(int, void *buffer, size_t len, int, sockaddr *from,
                                   socklen_t *fromlen) {
  if (!begin_receive()) return -1;
  return static_cast<ssize_t>(deliver(buffer, len, from, fromlen));
}

// A batch: the next datagram and those after it that the input marks as arriving with it.
extern "C" int __wrap_recvmmsg(int, mmsghdr *msgs, unsigned int vlen, int, timespec *) {
  if (vlen == 0 || !begin_receive()) return -1;
  unsigned int n = 0;
  do {
    msghdr &h = msgs[n].msg_hdr;
    const std::size_t capacity = h.msg_iovlen > 0 ? h.msg_iov[0].iov_len : 0;
    void *buffer = h.msg_iovlen > 0 ? h.msg_iov[0].iov_base : nullptr;
    msgs[n].msg_len = static_cast<unsigned int>(
        deliver(buffer, capacity, static_cast<sockaddr *>(h.msg_name), &h.msg_namelen));
    ++n;
  } while (n < vlen && next_index < queue.size() && (queue[next_index].control & kBatched) != 0);
  return static_cast<int>(n);
}
