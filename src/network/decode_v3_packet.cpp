// process_packet and process_zero_packet: one version-3 packet (from the receive buffer, or the
// zero packet that stands in for a lost one) into the ring at the private write index, followed
// by the one publication of that packet.
#include <atomic>
#include <cstring>

#include "network/net_state.h"
#include "network/receiver_v3.h"

namespace kvda::net {

namespace {

// Writes one packet's words: the lead markers, a sync marker if asked for, then what
// `fill(out, &level_state)` produces at `out` (returning one past the last); then publishes them.
template <class Fill>
void write_packet(const V3Table &table, const LeadMarkers &lead, Fill fill) {
  const RingView view = ring();
  const std::uint32_t mask = static_cast<std::uint32_t>(view.mask);
  const std::uint32_t a = static_cast<std::uint32_t>(start_index());
  std::uint32_t *const base = view.base;

  // Decode straight into the ring unless the packet's words might reach past its end; near the
  // end they go through a local array and are copied with the index wrapping.
  std::uint32_t stage[kMaxPacketWords];
  const std::uint32_t room = mask - a + 1;  // words from a to the end of the ring
  const bool direct = room >= static_cast<std::uint32_t>(kMaxLeadWords + 2 + 2 * kFramesPerPacket +
                                                         table.data_words);
  std::uint32_t *const first = direct ? base + a : stage;
  std::uint32_t *out = first;

  for (int i = 0; i < lead.count && i < 2; ++i) {
    out[0] = kMarkerWord;
    out[1] = lead.payload[i];
    out += 2;
  }

  // One pair serves every request made since the last one was served.
  if (sync_mod_0_ch_0.load(std::memory_order_relaxed) != 0 && sync_mod_0_ch_0.exchange(0) != 0) {
    out[0] = kMarkerWord;
    out[1] = kSyncPayload;
    out += 2;
  }
  int state = ext_sync_state;
  out = fill(out, &state);
  ext_sync_state = state;

  const std::uint32_t n = static_cast<std::uint32_t>(out - first);
  if (!direct) {
    for (std::uint32_t i = 0; i < n; ++i) {
      base[(a + i) & mask] = stage[i];
    }
  }
  xs.packets += 1;
  publish(static_cast<int>((a + n) & mask), kFramesPerPacket, true);
}

}  // namespace

void process_packet(const std::uint8_t *body, int K, const V3Table &table,
                    const LeadMarkers &lead) {
  write_packet(table, lead, [&](std::uint32_t *out, int *state) {
    return decode_frames(body, K, table, state, out);
  });
}

void process_zero_packet(const V3Table &table, const LeadMarkers &lead) {
  // The stand-in is marked before anything else of it, so that a reader never takes its code-0
  // words (nor the external-sync markers they cause) for the rack's.
  LeadMarkers marked = lead;
  if (marked.count > 1) marked.count = 1;
  marked.payload[marked.count++] = kLostPacketPayload;
  write_packet(table, marked, [&](std::uint32_t *out, int *state) {
    // Every frame of a zero body has the level low: a marker if the level was high before, and
    // every code 0, so the words are the table's slot and channel bits alone.
    if (*state > 0) {
      out[0] = kMarkerWord;
      out[1] = kExtLowPayload;
      out += 2;
    }
    *state = 0;
    const std::size_t n = static_cast<std::size_t>(table.data_words);
    std::memcpy(out, table.zero_words, n * sizeof *out);
    return out + n;
  });
}

}  // namespace kvda::net
