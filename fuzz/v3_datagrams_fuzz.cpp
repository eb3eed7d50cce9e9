// Fuzz target: arbitrary datagrams into the version-3 receiver loop, with a new stream pending
// or a stream running, on slot records and a ring chosen by the input. After each receive the
// write index must lie inside the ring, the frame count must have grown by whole packets and no
// more of them than the gap fill allows (a held packet and its successor included), and a single
// packet's words must be well formed, loss markers included.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/datagram_feed.h"
#include "fuzz/socket_feed.h"
#include "kvda.h"
#include "network/decode_v3.h"
#include "network/net_state.h"
#include "network/receiver.h"

namespace {

using namespace kvda::fuzz;
namespace net = kvda::net;

Ring ring;
Progress progress;

bool v3_payload(std::uint32_t p) {
  return p == KVDA_MARKER_SYNC || p == KVDA_MARKER_EXT_LOW || p == KVDA_MARKER_EXT_HIGH ||
         p == KVDA_MARKER_LOST_PACKET || p == KVDA_MARKER_GAP_UNKNOWN;
}

void check_published() {
  const net::frame_count_t added = progress.added();
  if (added < 0 || added % net::kFramesPerPacket != 0) fail("frame count not in whole packets");
  const net::frame_count_t packets = added / net::kFramesPerPacket;
  // Every lane of a packet writes at least 32 words, so the zero fill stops after covering the
  // ring once; one more for the packet itself.
  const auto datagrams = static_cast<net::frame_count_t>(last_window().count);
  if (packets > datagrams * (ring.entries / 32 + 3)) fail("gap filled beyond one ring");
  // The words of a single packet are looked at; the zero packets of a gap can fill the ring.
  if (packets > 0) {
    check_publication(ring, progress, packets == 1 ? net::kMaxPacketWords : ring.entries,
                      v3_payload, true);
  }
  progress.advance();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  reset_stream_state();
  Input in(data, size);
  install_setup(in, ring, false);
  const std::vector<Datagram> datagrams = read_datagrams(in);
  progress.start();
  serve_datagrams(&datagrams, check_published);
  net::udp_listener_v3();
  check_published();
  serve_datagrams(nullptr, nullptr);
  reset_stream_state();
  ring.storage.reset();
  return 0;
}
