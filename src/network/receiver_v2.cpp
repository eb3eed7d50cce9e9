// The version-2 stream receiver: frames of a header, eight slot words and an end marker in a
// plain 16-bit little-endian word stream, checked against the header's frame counter and decoded
// into the ring. In service mode the same thread copies the word stream raw into 16-bit entries.
#include "network/receiver_v2.h"

#include <cstddef>
#include <cstring>

#include "kvda.h"
#include "network/net_state.h"
#include "network/receiver.h"

namespace kvda::net {

int pkt_cnt = 0;
int pkt_ptr = 0;
int chk_cnt = 0;

namespace {

// Thrown by the word reader once do_quit is seen and caught only at the thread entry, so the
// parser is left in the middle of whatever it was reading and cannot publish any more.
struct ReceiverQuit {};

// One datagram into pktbuf64. A datagram from any host but the rack counts as no datagram, so
// no other host can inject words into the stream.
int receive_datagram() {
  std::uint32_t source = 0;
  const int n = platform::recv_datagram(msock, pktbuf64, kV2MaxDatagram, &source);
  if (n > 0 && rack_address != 0 && source != rack_address) return -1;
  return n > kV2MaxDatagram ? kV2MaxDatagram : n;
}

std::uint16_t word_at(int index) {
  return static_cast<std::uint16_t>(pktbuf64[2 * index] | (pktbuf64[2 * index + 1] << 8));
}

int next(int index) {
  return (index + 1) & ring_mask();
}

// Service mode stores 16-bit entries in the same storage; memcpy keeps that free of aliasing
// questions and compiles to a plain 16-bit store.
void put_entry16(int index, std::uint16_t w) {
  std::memcpy(reinterpret_cast<unsigned char *>(ring_base()) + 2 * static_cast<std::size_t>(index),
              &w, sizeof w);
}

void put_word(int &index, std::uint32_t w) {
  ring_base()[index] = w;
  index = next(index);
}

// The channel comes from the header's low bits. The extra mask keeps a record with an invalid
// channel count from spilling header bits into the slot field.
std::uint32_t data_word(int slot, std::uint16_t header, unsigned num_channels, std::uint16_t code) {
  const std::uint32_t channel = header & (num_channels - 1u) & 0x1Fu;
  return (static_cast<std::uint32_t>(slot) << 29) | (channel << 24) | code;
}

// Drops the working statistics, takes up a pending stream and skips to the header after the
// next two end markers, whose counter then becomes the expected one.
std::uint16_t resync() {
  xs = kvda_stats_t{};
  new_stream.store(0);
  while (get_u16() != kEndMarker) {
  }
  while (get_u16() != kEndMarker) {
  }
  const std::uint16_t header = get_u16();
  const int counter = header >> 5;
  chk_cnt = counter == 0 ? kMaxFrameCounter : counter - 1;
  return header;
}

// Compares the header's frame counter with the one that follows chk_cnt and counts a gap.
// Returns false, counting nothing, when the gap meets a pending new stream.
bool check_counter(std::uint16_t header) {
  int expected = chk_cnt + 1;
  if (expected > kMaxFrameCounter) expected = 0;
  chk_cnt = expected;
  const int counter = header >> 5;
  if (counter == expected) return true;
  int gap = counter - expected;
  if (gap < 0) gap += kMaxFrameCounter + 1;
  if (new_stream.load() != 0) return false;
  if (gap % 32 == 0) {
    xs.lost_packets += static_cast<std::uint32_t>(gap / 32);
  } else {
    xs.status3 += static_cast<std::uint32_t>(10 * gap);
  }
  chk_cnt = counter;
  return true;
}

enum class Frame { complete, dropped, resync };

// Reads the slot words and the end marker of the frame whose header is in `header`, writing its
// sample words from `a` on. Unless a re-synchronisation is due, `header` then holds the next
// frame's header, which may wait for the next datagram.
Frame read_frame(std::uint16_t &header, int &a) {
  for (int i = 0; i < 8; ++i) {
    const std::uint16_t w = get_u16();
    if (w == kEndMarker) {  // short frame
      if (new_stream.load() != 0) return Frame::resync;
      xs.status3 += static_cast<std::uint32_t>(8 - i);
      header = get_u16();
      return Frame::dropped;
    }
    if (i == 0 && header == 0 && sync_mod_0_ch_0.load() != 0) {
      put_word(a, KVDA_MARKER);
      put_word(a, KVDA_MARKER_SYNC);
      sync_mod_0_ch_0.store(0);
    }
    const kvda_slot_t &slot = kvdcfg[i];
    if (slot.type != 0) put_word(a, data_word(i, header, slot.num_channels, w));
  }
  if (get_u16() == kEndMarker) {
    header = get_u16();
    return Frame::complete;
  }
  while (get_u16() != kEndMarker) {  // overlong frame
  }
  if (new_stream.load() != 0) return Frame::resync;
  ++xs.status1;
  header = get_u16();
  return Frame::dropped;
}

int frame_loop(std::uint16_t header) {
  for (;;) {
    if (do_quit.load() != 0) return 0;
    if (header == kEndMarker) {
      // One surplus end marker after a frame is skipped; every further pair counts once.
      header = get_u16();
      if (header == kEndMarker) {
        if (new_stream.load() != 0) {
          header = resync();
          continue;
        }
        ++xs.status2;
        header = get_u16();
        continue;
      }
    }
    if (!check_counter(header)) {
      header = resync();
      continue;
    }
    // A dropped frame leaves buffer_ptr alone, so the next frame overwrites its words.
    int a = start_index();
    switch (read_frame(header, a)) {
      case Frame::complete:
        publish(a, 1, false);
        break;
      case Frame::dropped:
        break;
      case Frame::resync:
        header = resync();
        break;
    }
  }
}

// Raw capture: the ring gets 0xFFFF and the first header, then every word as received; each
// end marker publishes everything up to and including itself.
int service_loop(std::uint16_t header) {
  int a = start_index();
  put_entry16(a, kEndMarker);
  a = next(a);
  put_entry16(a, header);
  a = next(a);
  for (;;) {
    const std::uint16_t w = get_u16();
    put_entry16(a, w);
    a = next(a);
    if (w == kEndMarker) {
      std::lock_guard<std::mutex> lock(ptr_lock);
      buffer_ptr = a;
      ++frame_cnt;
      new_stream.store(0);
    }
    if (do_quit.load() != 0) return 0;
  }
}

}  // namespace

std::uint16_t get_u16() {
  if (pkt_cnt != 0) {
    --pkt_cnt;
    return word_at(pkt_ptr++);
  }
  pkt_ptr = 0;
  int n;
  do {
    n = receive_datagram();
    if (do_quit.load() != 0) throw ReceiverQuit{};
  } while (n < 2);
  ++xs.packets;
  pkt_cnt = n / 2 - 1;  // an odd last byte is not a word
  publish_stats();
  pkt_ptr = 1;
  return word_at(0);
}

namespace {

int listen_v2(bool service) {
  // Words left over from an earlier connection's datagram do not belong to this stream.
  pkt_cnt = 0;
  pkt_ptr = 0;
  try {
    const std::uint16_t header = resync();
    return service ? service_loop(header) : frame_loop(header);
  } catch (const ReceiverQuit &) {
    return 0;
  }
}

}  // namespace

int udp_listener_v2() {
  return listen_v2(false);
}

int udp_listener_service() {
  return listen_v2(true);
}

}  // namespace kvda::net
