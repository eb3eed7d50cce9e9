// The version-2 stream parser: frames of a header, eight slot words and an end marker, checked
// against the header's frame counter and decoded into the ring; in service mode the word stream
// copied raw into 16-bit entries. Each word moves the parser from one waiting point to the next,
// doing on the way what the stream's rules ask (counts, re-synchronisation, publication).
#include "network/receiver_v2.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "kvda.h"
#include "network/net_state.h"

namespace kvda::net {

namespace {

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

// Drops the working statistics, takes up a pending stream and skips to the header after the
// next two end markers.
void resync(V2Stream &st) {
  xs = kvda_stats_t{};
  new_stream.store(0);
  st.wait = V2Wait::first_end;
  st.gap_frames = 0;
  st.gap_unknown = false;
  st.late_run = 0;
  st.timing.based = false;
}

// The stream announced by net_ctl_clear_stats begins with this frame: its counter is the
// expected one, the working statistics and any gap of the previous stream are dropped, and its
// frames are timed at the announced stream's rate. Everything after this point is counted.
void take_up_stream(V2Stream &st, std::uint16_t header) {
  xs = kvda_stats_t{};
  xs.packets = 1;  // the datagram that carries the stream's first frame
  new_stream.store(0);
  const int counter = header >> 5;
  st.chk_cnt = counter == 0 ? kMaxFrameCounter : counter - 1;
  st.gap_frames = 0;
  st.gap_unknown = false;
  st.late_run = 0;
  st.timing.based = false;
  const int divisor = stream_divisor.load();
  st.timing.period_ns = divisor > 0 ? divisor * 1e9 / kBaseClockHz : 0.0;
}

// What a header's counter says about the frames between the last frame taken and it.
struct Verdict {
  enum Kind { take, late, unknown } kind;
  std::int64_t missing;  // take: frames missing before it; unknown: the least that fits
  bool rebase;           // the time base is wrong and starts anew at this frame
};

// Without a time to go by, only a frame that follows the last is known to follow it; one a
// little behind is late; any other gap may hide whole periods.
Verdict judge_untimed(int delta) {
  if (delta == 0) return {Verdict::take, 0, false};
  if (kCounterPeriod - delta <= kV2LateRunRetake) return {Verdict::late, 0, false};
  return {Verdict::unknown, delta, false};
}

// `delta` is the counter's distance ahead of the expected one, 0 to 2038: the frame is `delta`
// + 2039 k frames ahead (k >= 0), or 2039 - delta frames behind (k = -1, a late or repeated
// frame). Within one datagram no more than a datagram's frames can lie between two headers.
// Across datagrams the arrival time bounds k from above: a datagram never arrives early, and
// the time base may itself be late by an eighth of a period. It gives no bound from below, as a
// sender held up for any time sends its frames late: a gap that the time allows to be a period
// or more longer than the counter shows is of unknown length, counted as the least it can be.
// A frame that arrives earlier than a frame behind the expected one could (three quarters of a
// period below the estimate) may be late, and is judged by the counter alone. A frame that
// follows the last by its counter is taken as following it unless the time says 16 periods or
// more have passed: a sender held up for a while must not be mistaken for a loss of a whole
// period, and a loss that the counter does not show at all is one of many periods.
Verdict judge(const V2Stream &st, int delta) {
  const V2Timing &t = st.timing;
  if (st.datagram == st.ref_datagram) {
    if (delta <= kMaxFramesPerDatagram) return {Verdict::take, delta, false};
    if (kCounterPeriod - delta <= kMaxFramesPerDatagram) return {Verdict::late, 0, false};
    return {Verdict::unknown, delta, false};
  }
  if (!t.based || t.period_ns <= 0 || st.arrival_ns == 0) return judge_untimed(delta);
  const double now = static_cast<double>(st.arrival_ns - t.first_arrival);
  const double estimate = (now - t.base_ns) / t.period_ns - static_cast<double>(t.frame + 1);
  const double period = kCounterPeriod;
  const double below = 0.75 * period, above = 0.125 * period;
  if (estimate + above < delta) {
    // Earlier than any frame could have come: the time base itself came from a late datagram
    // (it was set anew at a gap). The counter alone judges this frame, and the base starts anew
    // from it.
    Verdict v = judge_untimed(delta);
    v.rebase = true;
    return v;
  }
  if (delta == 0 && estimate < 16 * period) return {Verdict::take, 0, false};
  const bool may_be_late = delta != 0 && estimate - below - delta <= -period;
  const bool may_be_longer = estimate + above - delta >= period;
  if (!may_be_late && !may_be_longer) return {Verdict::take, delta, false};
  return {Verdict::unknown, delta, false};
}

// The time base takes the offset of each frame taken.
void time_frame(V2Stream &st, std::int64_t advance) {
  V2Timing &t = st.timing;
  st.ref_datagram = st.datagram;
  if (st.arrival_ns == 0) {
    t.based = false;
    return;
  }
  if (t.first_arrival == 0) t.first_arrival = st.arrival_ns;
  const double now = static_cast<double>(st.arrival_ns - t.first_arrival);
  if (!t.based) {
    t.based = true;
    t.frame = 0;
    t.base_ns = t.window_ns = now;
    t.window_frames = 0;
    return;
  }
  t.frame += advance;
  const double offset = now - static_cast<double>(t.frame) * t.period_ns;
  t.window_ns = std::min(t.window_ns, offset);
  t.base_ns = std::min(t.base_ns, offset);
  if (++t.window_frames == 4096) {  // the older window's minimum goes
    t.base_ns = t.window_ns;
    t.window_ns = offset;
    t.window_frames = 0;
  }
}

// Counts n missing frames as the rack's counters have always told them: whole multiples of 32
// (a lost datagram of 32 frames) in lost_packets, others as 10 lost words a frame in status3.
void count_missing(std::int64_t n) {
  if (n <= 0) return;
  const std::uint64_t frames = static_cast<std::uint64_t>(n);
  if (frames % 32 == 0) {
    count_up(xs.lost_packets, frames / 32);
  } else {
    count_up(xs.status3, 10 * std::min<std::uint64_t>(frames, 0xFFFFFFFFu));
  }
}

// Compares the header's frame counter with the one that follows chk_cnt. A frame that came too
// late is dropped and counted in out_of_order; one that does not follow the last is taken with
// its gap counted and noted for the GAP pairs before it. Returns false for a dropped frame.
bool check_counter(V2Stream &st, std::uint16_t header) {
  int expected = st.chk_cnt + 1;
  if (expected > kMaxFrameCounter) expected = 0;
  const int counter = header >> 5;
  int delta = counter - expected;
  if (delta < 0) delta += kCounterPeriod;
  Verdict v = judge(st, delta);
  if (v.kind == Verdict::late) {
    if (++st.late_run < kV2LateRunRetake) {
      count_up(xs.out_of_order, 1);
      return false;
    }
    v = Verdict{Verdict::unknown, 0, false};  // the expected counter is not the rack's
  }
  st.late_run = 0;
  st.chk_cnt = counter;
  count_missing(v.missing);
  if (v.rebase) st.timing.based = false;
  if (v.kind == Verdict::unknown) {
    st.gap_unknown = true;
    st.timing.based = false;  // the frames' places start anew here
  } else {
    st.gap_frames += static_cast<std::uint64_t>(v.missing);
  }
  time_frame(st, v.missing + 1);
  return true;
}

// The GAP pairs for the frames missing before this frame, at its start.
void put_gap_markers(V2Stream &st) {
  if (st.gap_frames == 0 && !st.gap_unknown) return;
  constexpr std::uint64_t kMostPerPair = KVDA_MARKER_GAP_UNKNOWN - KVDA_MARKER_GAP(0) - 1;
  if (st.gap_unknown || st.gap_frames > kMostPerPair * kMaxGapPairs) {
    put_word(st.write_index, KVDA_MARKER);
    put_word(st.write_index, KVDA_MARKER_GAP_UNKNOWN);
    return;
  }
  for (std::uint64_t left = st.gap_frames; left > 0;) {
    const std::uint64_t n = std::min(left, kMostPerPair);
    put_word(st.write_index, KVDA_MARKER);
    put_word(st.write_index, KVDA_MARKER_GAP(n));
    left -= n;
  }
}

V2Check check_state(const V2Stream &st) {
  return V2Check{st.chk_cnt,      st.gap_frames, st.gap_unknown,  st.late_run,
                 st.ref_datagram, st.timing,     xs.lost_packets, xs.status3};
}

// A frame that is not published: its header is not trusted (a word out of place may have stood
// there), so its counter check is undone; the next frame's counter then tells the gap, this
// frame included.
void drop_frame(V2Stream &st) {
  const V2Check &b = st.before;
  st.wait = V2Wait::after_dropped;
  st.chk_cnt = b.chk_cnt;
  st.late_run = b.late_run;
  if (st.followed) {
    st.timing.frame = b.timing.frame;
    return;
  }
  st.gap_frames = b.gap_frames;
  st.gap_unknown = b.gap_unknown;
  st.ref_datagram = b.ref_datagram;
  st.timing = b.timing;
  xs.lost_packets = b.lost_packets;
  xs.status3 = b.status3;
}

// The common case, kept cheap: a frame that follows the last one within the same datagram. Its
// place moves on by one; the time base is taken at the first frame of each datagram only.
bool follows_in_datagram(V2Stream &st) {
  int expected = st.chk_cnt + 1;
  if (expected > kMaxFrameCounter) expected = 0;
  if ((st.header >> 5) != expected || st.datagram != st.ref_datagram) return false;
  st.before.chk_cnt = st.chk_cnt;
  st.before.late_run = st.late_run;
  st.before.timing.frame = st.timing.frame;
  st.chk_cnt = expected;
  st.late_run = 0;
  st.timing.frame += 1;
  return true;
}

// A frame with its header in st.header, after the header's surplus end marker (if any) was
// skipped: the take-up of an announced stream, the counter check, then its gap markers and slot
// words from the write index on. A dropped frame leaves buffer_ptr alone, so the next frame
// overwrites its words.
void begin_frame(V2Stream &st) {
  if (new_stream.load() != 0) take_up_stream(st, st.header);
  st.followed = follows_in_datagram(st);
  if (!st.followed) {
    st.before = check_state(st);
    if (!check_counter(st, st.header)) {
      st.wait = V2Wait::late_frame;
      return;
    }
  }
  st.write_index = start_index();
  put_gap_markers(st);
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
  count_up(xs.status2, 1);
  st.wait = V2Wait::after_pair;
}

void take_slot_word(V2Stream &st, std::uint16_t w) {
  if (w == kEndMarker) {  // short frame
    drop_frame(st);
    count_up(xs.status3, static_cast<std::uint32_t>(8 - st.slot));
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

// A complete frame is published at its end marker, with the gap markers before it.
void complete_frame(V2Stream &st) {
  publish(st.write_index, 1, false);
  st.gap_frames = 0;
  st.gap_unknown = false;
  st.wait = V2Wait::after_complete;
}

void take_end_marker(V2Stream &st, std::uint16_t w) {
  if (w != kEndMarker) {
    st.wait = V2Wait::overlong;
    return;
  }
  complete_frame(st);
}

// The common case in one step: at the top of a frame, a whole frame that follows the last one
// in the same datagram, with no stream to take up and no sync request waiting. Its slot words
// go straight to the ring. Anything else (fewer than ten words left, an end marker out of its
// place, a counter that does not follow) is left to the word-by-word parser, untouched.
bool take_whole_frame(V2Stream &st, const std::uint8_t *words, int count) {
  constexpr int kFrameWords = 10;
  if (count < kFrameWords) return false;
  const std::uint16_t header = get_u16(words, 0);
  if (header == kEndMarker || get_u16(words, kFrameWords - 1) != kEndMarker ||
      codes_hold_end_marker(words + 2)) {
    return false;
  }
  if (do_quit.load() != 0 || new_stream.load() != 0 ||
      (header == 0 && sync_mod_0_ch_0.load() != 0)) {
    return false;
  }
  st.header = header;
  if (!follows_in_datagram(st)) return false;
  st.followed = true;
  read_slot_records(st.view);
  st.write_index =
      store_frame_words(st.view, header, words + 2, ring_base(), start_index(), ring_mask());
  complete_frame(st);
  return true;
}

bool at_frame_top(V2Wait wait) {
  return wait == V2Wait::after_complete || wait == V2Wait::after_pair ||
         wait == V2Wait::after_dropped;
}

void take_overlong(V2Stream &st, std::uint16_t w) {
  if (w != kEndMarker) return;
  drop_frame(st);
  count_up(xs.status1, 1);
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
      take_end_marker(st, w);
      break;
    case V2Wait::overlong:
      take_overlong(st, w);
      break;
    case V2Wait::late_frame:
      if (w == kEndMarker) st.wait = V2Wait::after_dropped;
      break;
    case V2Wait::after_complete:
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

bool handle_datagram_v2(V2Stream &st, const std::uint8_t *datagram, int length,
                        std::int64_t arrival_ns) {
  if (st.wait == V2Wait::quit || do_quit.load() != 0) {
    st.wait = V2Wait::quit;
    return false;
  }
  if (length < 2) return true;
  if (length > kV2MaxDatagram) length = kV2MaxDatagram;
  // The counts gathered while the previous datagram was parsed become visible now.
  ++xs.packets;
  publish_stats();
  st.arrival_ns = arrival_ns;
  ++st.datagram;
  const int words = length / 2;  // an odd last byte is not a word
  for (int i = 0; i < words && st.wait != V2Wait::quit;) {
    if (!st.service && at_frame_top(st.wait) && take_whole_frame(st, datagram + 2 * i, words - i)) {
      i += 10;
      continue;
    }
    take(st, get_u16(datagram, i));
    ++i;
  }
  return st.wait != V2Wait::quit;
}

void quiet_v2(const V2Stream &st) {
  if (st.wait == V2Wait::quit || new_stream.load() != 0) return;
  publish_stats();
}

}  // namespace kvda::net
