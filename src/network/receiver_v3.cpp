// The version-3 receiver: the thread's receive loop on msock and the handling of each datagram,
// from the take-up of a new stream through status packets and late packets to the gap fill.
#include <algorithm>
#include <cstring>

#include "network/net_state.h"
#include "network/receive_batch.h"
#include "network/receiver.h"
#include "network/receiver_v3.h"

namespace kvda::net {

namespace {

constexpr std::uint16_t kStatusPacket = 0x8000;

// The bytes of a datagram that its handling ever reads: header and a whole body.
constexpr int kHandledBytes = kPacketHeaderBytes + kPacketBodyBytes;

void add_status_counters(const std::uint8_t *buf) {
  xs.status1 += be16_at(buf + 10);
  xs.status2 += be16_at(buf + 12);
  xs.status3 += be16_at(buf + 14);
  xs.status4 += be16_at(buf + 16);
}

// Takes up a new stream with this datagram unless it cannot start one; then the stream stays
// pending.
void take_up_stream(V3Stream &st, const std::uint8_t *buf, std::uint64_t seq,
                    std::uint16_t slot_mask) {
  if (seq >> 32 != 0) return;  // a new stream starts with small sequence numbers
  st.K = build_table(st.table, slot_mask, kvdcfg);
  if (st.K == 0) return;
  xs = kvda_stats_t{};
  new_stream.store(0);
  if ((slot_mask & kStatusPacket) != 0) {
    add_status_counters(buf);
    st.expected = seq;
    return;
  }
  st.expected = seq + 1;
  process_packet(buf + kPacketHeaderBytes, st.K, st.table);
}

}  // namespace

std::uint64_t zero_fill_limit(const V3Table &table) {
  const std::uint64_t ring =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(ring_mask())) + 1;
  const std::uint64_t words = static_cast<std::uint64_t>(table.data_words);
  if (words == 0) return 1;
  return std::max<std::uint64_t>(1, (ring + words - 1) / words);
}

void handle_datagram_v3(V3Stream &st, const std::uint8_t *buf) {
  const std::uint64_t seq = be64_at(buf);
  const std::uint16_t slot_mask = static_cast<std::uint16_t>(be16_at(buf + 8));

  if (new_stream.load() != 0) {
    take_up_stream(st, buf, seq, slot_mask);
    return;
  }
  if ((slot_mask & kStatusPacket) != 0) {
    add_status_counters(buf);  // published with the next data packet
    return;
  }
  if (seq < st.expected) {
    xs.out_of_order += 1;
    return;
  }
  const std::uint64_t gap = seq - st.expected;
  st.expected = seq + 1;
  xs.lost_packets += static_cast<std::uint32_t>(gap);
  // Every lost packet becomes a zero packet, but no more of them than it takes to cover the
  // ring once: more could not change what a reader finds in it, and a gap that no ring can show
  // (a rack already streaming when the connection opened, a corrupt sequence number) would keep
  // the receiver busy for minutes or forever. Only the zero packets written are counted in
  // `packets` and in the frame count, so the frame count always matches the frames in the ring;
  // lost_packets counts the whole gap.
  const std::uint64_t fill = std::min(gap, zero_fill_limit(st.table));
  for (std::uint64_t i = 0; i < fill; ++i) {
    if (do_quit.load(std::memory_order_relaxed) != 0) return;
    process_zero_packet(st.table);
  }
  process_packet(buf + kPacketHeaderBytes, st.K, st.table);
}

int udp_listener_v3() {
  V3Stream stream{};
  platform::DatagramBatch batch;
  open_receive_batch(batch, kV3MaxDatagram);
  // Each datagram is handled as if it alone had been received into pktbuf64, so a short one
  // meets the bytes that earlier datagrams left behind it. A datagram that covers every byte
  // the handling reads is handled where it arrived instead; `last` is where the bytes of the
  // latest one are, and pktbuf64 is brought up to date only when a short one needs it, or
  // before the next receive reuses the batch.
  const std::uint8_t *last = pktbuf64;
  while (do_quit.load() == 0) {
    const int n = receive_batch(batch);
    // n == 0: receive time-out or error: look at do_quit, receive again.
    for (int i = 0; i < n; ++i) {
      if (i > 0 && do_quit.load() != 0) break;  // looked at after every datagram
      const platform::Datagram &d = batch.datagrams[i];
      if (d.length <= 0) continue;
      // Only the rack may feed the ring; anything else is dropped as if it had not arrived.
      if (!from_rack(d)) continue;
      if (d.length >= kHandledBytes) {
        last = static_cast<const std::uint8_t *>(d.buffer);
      } else {
        if (last != pktbuf64) std::memcpy(pktbuf64, last, kHandledBytes);
        std::memcpy(pktbuf64, d.buffer, static_cast<std::size_t>(d.length));
        last = pktbuf64;
      }
      handle_datagram_v3(stream, last);
    }
    if (last != pktbuf64) {
      std::memcpy(pktbuf64, last, kHandledBytes);
      last = pktbuf64;
    }
    pause_after_receive(n);
  }
  return 0;
}

}  // namespace kvda::net
