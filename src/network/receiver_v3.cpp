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

// The stream the thread follows; static rather than on the thread's stack for the copy of a held
// packet it carries.
V3Stream listener_stream;

// The bytes of a datagram that its handling ever reads: header and a whole body.
constexpr int kHandledBytes = kPacketHeaderBytes + kPacketBodyBytes;

void add_status_counters(const std::uint8_t *buf) {
  count_up(xs.status1, be16_at(buf + 10));
  count_up(xs.status2, be16_at(buf + 12));
  count_up(xs.status3, be16_at(buf + 14));
  count_up(xs.status4, be16_at(buf + 16));
}

// A datagram that is dropped without a trace in the ring. When it was a data packet, the gap it
// leaves is filled and counted as lost when the next one comes.
void drop_datagram() {
  count_up(xs.out_of_order, 1);
}

LeadMarkers lead_of(bool gap_unknown) {
  LeadMarkers lead{};
  if (gap_unknown) lead.payload[lead.count++] = kGapUnknownPayload;
  return lead;
}

// A data packet of the stream, or its stand-in when the datagram is too short for the stream's
// layout: its samples are not there, so it counts as lost and is replaced by a zero packet
// rather than decoded over the bytes that happen to lie beyond it. A longer datagram is decoded
// with its layout; the bytes after it are not looked at.
void take_packet(V3Stream &st, const std::uint8_t *buf, int length, bool gap_unknown) {
  if (length >= packet_bytes(st.K)) {
    process_packet(buf + kPacketHeaderBytes, st.K, st.table, lead_of(gap_unknown));
    return;
  }
  count_up(xs.lost_packets, 1);
  process_zero_packet(st.table, lead_of(gap_unknown));
}

// Takes up a new stream with this datagram unless it cannot start one; then the stream stays
// pending.
void take_up_stream(V3Stream &st, const std::uint8_t *buf, int length, std::uint64_t seq,
                    std::uint16_t slot_mask) {
  if (seq >> 32 != 0) return;  // a new stream starts with small sequence numbers
  const bool status = (slot_mask & kStatusPacket) != 0;
  if (status && length < kStatusPacketBytes) return;
  st.K = build_table(st.table, slot_mask, kvdcfg);
  if (st.K == 0) return;
  xs = kvda_stats_t{};
  new_stream.store(0);
  st.late_run = 0;
  st.held = false;
  if (status) {
    add_status_counters(buf);
    st.expected = seq;
    return;
  }
  st.expected = seq + 1;
  take_packet(st, buf, length, false);
}

// A data packet below the expected sequence: late or repeated, dropped. A long run of them
// means the expected sequence is not the rack's (a stray datagram far ahead set it, or the rack
// began its numbering anew): the stream is then taken up again at this packet, after a
// GAP_UNKNOWN pair, since how many frames lie between the last packet taken and this one
// cannot be told.
void take_late(V3Stream &st, const std::uint8_t *buf, int length, std::uint64_t seq) {
  if (++st.late_run < kLateRunRetake) {
    drop_datagram();
    return;
  }
  st.late_run = 0;
  st.held = false;
  st.expected = seq + 1;
  take_packet(st, buf, length, true);
}

void hold(V3Stream &st, const std::uint8_t *buf, int length, std::uint64_t seq) {
  if (st.held) drop_datagram();  // the one held before was a stray
  st.held = true;
  st.held_seq = seq;
  st.held_length = length;
  std::memcpy(st.held_bytes, buf, kHandledBytes);
}

// The held packet is followed by its successor: the rack's sequence did jump. The jump is
// counted whole in lost_packets but not filled (its frames cannot be shown in the ring), and
// marked by a GAP_UNKNOWN pair before the held packet.
void take_jump(V3Stream &st) {
  st.held = false;
  count_up(xs.lost_packets, st.held_seq - st.expected);
  st.expected = st.held_seq + 1;
  take_packet(st, st.held_bytes, st.held_length, true);
}

}  // namespace

std::uint64_t zero_fill_limit(const V3Table &table) {
  const std::uint64_t ring =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(ring_mask())) + 1;
  const std::uint64_t words = static_cast<std::uint64_t>(table.data_words);
  if (words == 0) return 1;
  return std::max<std::uint64_t>(1, (ring + words - 1) / words);
}

void handle_datagram_v3(V3Stream &st, const std::uint8_t *buf, int length) {
  if (length < kPacketHeaderBytes) {  // not even a sequence number to go by
    drop_datagram();
    return;
  }
  const std::uint64_t seq = be64_at(buf);
  const std::uint16_t slot_mask = static_cast<std::uint16_t>(be16_at(buf + 8));

  if (new_stream.load() != 0) {
    take_up_stream(st, buf, length, seq, slot_mask);
    return;
  }
  if ((slot_mask & kStatusPacket) != 0) {
    if (length < kStatusPacketBytes) {
      drop_datagram();
      return;
    }
    add_status_counters(buf);  // published with the next data packet
    return;
  }
  if (seq < st.expected) {
    take_late(st, buf, length, seq);
    return;
  }
  st.late_run = 0;
  if (st.held && seq == st.held_seq + 1) take_jump(st);
  const std::uint64_t gap = seq - st.expected;
  // A gap larger than the ring is not filled: more zero packets could not change what a reader
  // finds in it, and a gap that no ring can show (a stray datagram, a rack already streaming
  // when the connection opened) would keep the receiver busy for minutes. Such a packet waits
  // for the next one to tell whether the rack's stream goes on from it. (The limit is at least
  // 1, so the usual packet without a gap is spared its division.)
  if (gap != 0 && gap > zero_fill_limit(st.table)) {
    hold(st, buf, length, seq);
    return;
  }
  if (st.held) {  // the stream went on without the held packet: it was a stray
    st.held = false;
    drop_datagram();
  }
  st.expected = seq + 1;
  count_up(xs.lost_packets, gap);
  for (std::uint64_t i = 0; i < gap; ++i) {
    if (do_quit.load(std::memory_order_relaxed) != 0) return;
    process_zero_packet(st.table);
  }
  take_packet(st, buf, length, false);
}

int udp_listener_v3() {
  V3Stream &stream = listener_stream;
  stream = V3Stream{};
  platform::DatagramBatch batch;
  open_receive_batch(batch, kV3MaxDatagram);
  while (do_quit.load() == 0) {
    const int n = receive_batch(batch);
    // n == 0: receive time-out or error: look at do_quit, receive again.
    for (int i = 0; i < n; ++i) {
      if (i > 0 && do_quit.load() != 0) break;  // looked at after every datagram
      const platform::Datagram &d = batch.datagrams[i];
      if (d.length <= 0) continue;
      // Only the rack may feed the ring; anything else is dropped as if it had not arrived.
      if (!from_rack(d)) continue;
      handle_datagram_v3(stream, static_cast<const std::uint8_t *>(d.buffer), d.length);
    }
    pause_after_receive(n);
  }
  return 0;
}

}  // namespace kvda::net
