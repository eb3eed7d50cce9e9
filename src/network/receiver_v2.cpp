// The version-2 stream parser: frames of a header, eight slot words and an end marker, checked
// against the header's frame counter and decoded into the ring; in service mode the word stream
// copied raw into 16-bit entries. Each word moves the parser from one waiting point to the next,
// doing on the way what the stream's rules ask (counts, re-synchronisation, publication).
#include "network/receiver_v2.h"

#include <cstddef>
#include <cstring>

#include "kvda.h"
#include "network/net_state.h"

namespace kvda::net {

namespace {

std::uint16_t get_u16(const std::uint8_t *datagram, int index) {
  return static_cast<std::uint16_t>(datagram[2 * index] | (datagram[2 * index + 1] << 8));
}

int next(int index) {
  return (index + 1) & ring_mask();
}

// Service mode stores 16-bit entries in the same storage; memcpy keeps that free of aliasing
// questions and compiles to a plain 16-bit store.
void put_entry16(int &index, std::uint16_t w) {
  std::memcpy(reinterpret_cast<unsigned char *>(ring_base()) + 2 * static_cast<std::size_t>(index),
              &w, sizeof w);
  index = next(index);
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

bool pending_stream() {
  return new_stream.load() != 0;
}

// Drops the working statistics, takes up a pending stream and skips to the header after the
// next two end markers.
void resync(V2Stream &st) {
  xs = kvda_stats_t{};
  new_stream.store(0);
  st.wait = V2Wait::first_end;
}

// A disturbance (short or overlong frame, surplus pair) that meets a pending new stream
// re-synchronises instead of being counted.
bool resync_if_pending(V2Stream &st) {
  if (!pending_stream()) return false;
  resync(st);
  return true;
}

// Compares the header's frame counter with the one that follows chk_cnt and counts a gap.
// Returns false, counting nothing, when the gap meets a pending new stream.
bool check_counter(V2Stream &st, std::uint16_t header) {
  int expected = st.chk_cnt + 1;
  if (expected > kMaxFrameCounter) expected = 0;
  st.chk_cnt = expected;
  const int counter = header >> 5;
  if (counter == expected) return true;
  int gap = counter - expected;
  if (gap < 0) gap += kMaxFrameCounter + 1;
  if (pending_stream()) return false;
  if (gap % 32 == 0) {
    xs.lost_packets += static_cast<std::uint32_t>(gap / 32);
  } else {
    xs.status3 += static_cast<std::uint32_t>(10 * gap);
  }
  st.chk_cnt = counter;
  return true;
}

// A frame with its header in st.header, after the header's surplus end marker (if any) was
// skipped: the counter check, then its slot words from the write index on. A dropped frame
// leaves buffer_ptr alone, so the next frame overwrites its words.
void begin_frame(V2Stream &st) {
  if (!check_counter(st, st.header)) {
    resync(st);
    return;
  }
  st.write_index = start_index();
  st.slot = 0;
  st.wait = V2Wait::slot_word;
}

// The point before every frame, with its header (or an end marker in its place) in st.header.
void frame_top(V2Stream &st) {
  if (do_quit.load() != 0) {
    st.wait = V2Wait::quit;
    return;
  }
  if (st.header == kEndMarker) {
    st.wait = V2Wait::after_end;
    return;
  }
  begin_frame(st);
}

// The header after a re-synchronisation: its counter becomes the expected one. Service capture
// starts with an end marker and that header in the ring.
void take_resync_header(V2Stream &st, std::uint16_t header) {
  const int counter = header >> 5;
  st.chk_cnt = counter == 0 ? kMaxFrameCounter : counter - 1;
  st.header = header;
  if (!st.service) {
    frame_top(st);
    return;
  }
  st.write_index = start_index();
  put_entry16(st.write_index, kEndMarker);
  put_entry16(st.write_index, header);
  st.wait = V2Wait::service;
}

// One surplus end marker after a frame is skipped; every further pair counts once.
void take_after_end(V2Stream &st, std::uint16_t w) {
  st.header = w;
  if (w != kEndMarker) {
    begin_frame(st);
    return;
  }
  if (resync_if_pending(st)) return;
  ++xs.status2;
  st.wait = V2Wait::after_pair;
}

void take_slot_word(V2Stream &st, std::uint16_t w) {
  if (w == kEndMarker) {  // short frame
    if (resync_if_pending(st)) return;
    xs.status3 += static_cast<std::uint32_t>(8 - st.slot);
    st.wait = V2Wait::after_dropped;
    return;
  }
  if (st.slot == 0 && st.header == 0 && sync_mod_0_ch_0.load() != 0) {
    put_word(st.write_index, KVDA_MARKER);
    put_word(st.write_index, KVDA_MARKER_SYNC);
    sync_mod_0_ch_0.store(0);
  }
  const kvda_slot_t &slot = kvdcfg[st.slot];
  if (slot.type != 0) {
    put_word(st.write_index, data_word(st.slot, st.header, slot.num_channels, w));
  }
  if (++st.slot == 8) st.wait = V2Wait::end_marker;
}

void take_overlong(V2Stream &st, std::uint16_t w) {
  if (w != kEndMarker) return;
  if (resync_if_pending(st)) return;
  ++xs.status1;
  st.wait = V2Wait::after_dropped;
}

// Raw capture: each end marker publishes everything up to and including itself.
void take_service_word(V2Stream &st, std::uint16_t w) {
  put_entry16(st.write_index, w);
  if (w == kEndMarker) {
    std::lock_guard<std::mutex> lock(ptr_lock);
    buffer_ptr = st.write_index;
    ++frame_cnt;
    new_stream.store(0);
  }
  if (do_quit.load() != 0) st.wait = V2Wait::quit;
}

void take(V2Stream &st, std::uint16_t w) {
  switch (st.wait) {
    case V2Wait::first_end:
      if (w == kEndMarker) st.wait = V2Wait::second_end;
      break;
    case V2Wait::second_end:
      if (w == kEndMarker) st.wait = V2Wait::resync_header;
      break;
    case V2Wait::resync_header:
      take_resync_header(st, w);
      break;
    case V2Wait::after_end:
      take_after_end(st, w);
      break;
    case V2Wait::slot_word:
      take_slot_word(st, w);
      break;
    case V2Wait::end_marker:
      st.wait = w == kEndMarker ? V2Wait::after_complete : V2Wait::overlong;
      break;
    case V2Wait::overlong:
      take_overlong(st, w);
      break;
    case V2Wait::after_complete:
      st.header = w;
      publish(st.write_index, 1, false);
      frame_top(st);
      break;
    case V2Wait::after_pair:
    case V2Wait::after_dropped:
      st.header = w;
      frame_top(st);
      break;
    case V2Wait::service:
      take_service_word(st, w);
      break;
    case V2Wait::quit:
      break;
  }
}

}  // namespace

void v2_start(V2Stream &st, bool service) {
  st = V2Stream{};
  st.service = service;
  resync(st);
}

bool handle_datagram_v2(V2Stream &st, const std::uint8_t *datagram, int length) {
  if (st.wait == V2Wait::quit || do_quit.load() != 0) {
    st.wait = V2Wait::quit;
    return false;
  }
  if (length < 2) return true;
  if (length > kV2MaxDatagram) length = kV2MaxDatagram;
  // The counts gathered while the previous datagram was parsed become visible now.
  ++xs.packets;
  publish_stats();
  const int words = length / 2;  // an odd last byte is not a word
  for (int i = 0; i < words && st.wait != V2Wait::quit; ++i) {
    take(st, get_u16(datagram, i));
  }
  return st.wait != V2Wait::quit;
}

}  // namespace kvda::net
