// process_packet: one version-3 packet from the receive buffer (or the zero block) into the ring
// at the private write index, followed by the one publication of that packet.
#include <atomic>

#include "network/net_state.h"
#include "network/receiver_v3.h"

namespace kvda::net {

void process_packet(const std::uint8_t *body, int K, const V3Table &table) {
  const std::uint32_t mask = static_cast<std::uint32_t>(buffer_ptr_mask);
  const std::uint32_t a = static_cast<std::uint32_t>(start_index());
  std::uint32_t *const ring = data_buffer;

  // Decode straight into the ring unless the packet's words might reach past its end; near the
  // end they go through a local array and are copied with the index wrapping.
  std::uint32_t stage[kMaxPacketWords];
  const std::uint32_t room = mask - a + 1;  // words from a to the end of the ring
  const bool direct =
      room >= static_cast<std::uint32_t>(2 + 2 * kFramesPerPacket + table.data_words);
  std::uint32_t *const first = direct ? ring + a : stage;
  std::uint32_t *out = first;

  // One pair serves every request made since the last one was served.
  if (sync_mod_0_ch_0.load(std::memory_order_relaxed) != 0 && sync_mod_0_ch_0.exchange(0) != 0) {
    out[0] = kMarkerWord;
    out[1] = kSyncPayload;
    out += 2;
  }
  int state = ext_sync_state;
  out = decode_frames(body, K, table, &state, out);
  ext_sync_state = state;

  const std::uint32_t n = static_cast<std::uint32_t>(out - first);
  if (!direct) {
    for (std::uint32_t i = 0; i < n; ++i) {
      ring[(a + i) & mask] = stage[i];
    }
  }
  xs.packets += 1;
  publish(static_cast<int>((a + n) & mask), kFramesPerPacket, true);
}

}  // namespace kvda::net
