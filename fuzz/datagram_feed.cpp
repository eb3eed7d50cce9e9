// The stream fuzz targets' shared harness: set-up of records, ring and flags from the input, the
// datagrams of the input, and the checks of published sample words.
#include "fuzz/datagram_feed.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvda.h"
#include "network/receive_batch.h"
#include "tests/support/receiver_state.h"

namespace kvda::fuzz {

// Turns fuzz input into receiver state and datagrams, and aborts through fail() when published
// words break a rule, so that the fuzzer records the input. The input is read in order:
// install_setup() takes a fixed head of 20 bytes, and read_datagrams() cuts up what remains.
// Progress::start() has to run before a receive, because check_publication() measures the words
// written from the index it saved. The state lives in globals of the receiver, which is why
// reset_stream_state() exists.
void fail(const char *what) {
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

// The index counts 4-byte words and is not masked here. A service ring has 2 bytes per entry, so
// it does not hold a word for every index.
std::uint32_t Ring::word(int i) const {
  std::uint32_t w;
  std::memcpy(&w, storage.get() + 4 * static_cast<std::size_t>(i), sizeof w);
  return w;
}

// Globals outlive an input within the process; clearing them keeps one input's result from
// depending on those before it.
void reset_stream_state() {
  kvda::test::reset_stream_state();
  // The receivers' pause after a receive that did not fill its batch suits a stream at the
  // rack's pace; here it would only make every input a millisecond per receive slower.
  net::set_gather_pause_us(0);
  std::memset(net::pktbuf64, 0, sizeof net::pktbuf64);
  std::memset(kvdcfg, 0, sizeof kvdcfg);
}

// The flags are returned as read: kService may be set although allow_service forbade it, so
// ring.service is what tells the ring's kind.
std::uint8_t install_setup(Input &in, Ring &ring, bool allow_service) {
  for (int s = 0; s < 8; ++s) {
    kvda_slot_t &rec = kvdcfg[s];
    rec.type = in.u8();
    const std::uint8_t b = in.u8();
    // For example, 0xC4 gives 4 channels, 18 bits and decimated. The count can be 0 to 63, beyond
    // what a word's five-bit channel field can name.
    rec.num_channels = static_cast<std::uint8_t>(b & 0x3F);
    rec.adc_bits = (b & 0x40) != 0 ? 18 : 16;
    rec.flags = (b & 0x80) != 0 ? KVDA_FLAG_DECIMATED : 0;
  }
  const int log2 = in.u8() % (kMaxRingLog2 + 1);
  const std::uint8_t flags = in.u8();
  const int start = in.u16();

  ring.entries = 1 << log2;
  ring.service = allow_service && (flags & kService) != 0;
  const std::size_t bytes = static_cast<std::size_t>(ring.entries) * (ring.service ? 2 : 4);
  ring.storage.reset(new std::uint8_t[bytes]);
  // A word left unwritten reads 0xEEEEEEEE; taken as a data word, its code 0xEEEEEE is above both
  // limits in check_words().
  std::memset(ring.storage.get(), 0xEE, bytes);

  kvda_service_mode = ring.service ? 1 : 0;
  net::set_ring(reinterpret_cast<std::uint32_t *>(ring.storage.get()), ring.entries);
  // Left by an earlier connection, possibly with a larger ring.
  net::buffer_ptr = start;
  net::new_stream.store((flags & kPending) != 0 ? 1 : 0);
  net::stream_divisor.store((flags & kRateKnown) != 0 ? 1920 : 0);
  // Three states: -1 for no level seen yet, otherwise 0x8000 for high or 0 for low; kLevelHigh
  // counts only together with kLevelSeen.
  net::ext_sync_state = (flags & kLevelSeen) == 0 ? -1 : ((flags & kLevelHigh) != 0 ? 0x8000 : 0);
  net::rack_address = (flags & kFilter) != 0 ? htonl(kRackHost) : 0;
  return flags;
}

std::vector<Datagram> read_datagrams(Input &in) {
  std::vector<Datagram> out;
  while (in.left() > 0) {
    Datagram d{};
    d.control = in.u8();
    // A length beyond the end of the input yields a shorter last datagram. Each pass takes at
    // least the control byte, so the loop ends.
    const std::size_t len = in.u16() & kMaxDatagramBytes;
    std::size_t got = 0;
    const std::uint8_t *bytes = in.bytes(len, &got);
    d.bytes.assign(bytes, bytes + got);
    out.push_back(std::move(d));
  }
  return out;
}

void before_datagram(const Datagram &d) {
  if ((d.control & kQuitBefore) != 0) net::do_quit.store(1);
  if ((d.control & kAnnounce) != 0) net_ctl_clear_stats();
  if ((d.control & kSyncRequest) != 0) kvda_sync_frame_request();
}

// The write index may start outside the ring, so it is masked: 5000 in a ring of 1024 entries
// becomes 904.
void Progress::start() {
  frames_before_ = net::frame_cnt;
  index_before_ = net::buffer_ptr & net::ring_mask();
}

// The mask undoes a wrap: from 1020 to 4 in 1024 entries is -1016, masked 8. A full lap reads as
// 0.
int Progress::words_written() const {
  return (net::buffer_ptr - index_before_) & net::ring_mask();
}

void check_publication(const Ring &ring, const Progress &progress, long most,
                       PayloadCheck payload_ok, bool wide18) {
  if (net::buffer_ptr < 0 || net::buffer_ptr > net::ring_mask()) {
    fail("write index outside the ring");
  }
  // When a whole lap is possible, the count is ambiguous and old words may be overwritten, so only
  // the index is checked.
  if (most >= ring.entries) return;
  const int count = progress.words_written();
  if (count > most) fail("more words written than the frames published have");
  check_words(ring, progress.index_before(), count, payload_ok, wide18);
}

void check_words(const Ring &ring, int from, int count, PayloadCheck payload_ok, bool wide18) {
  const int mask = ring.entries - 1;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t w = ring.word((from + i) & mask);
    if (w == KVDA_MARKER) {
      // A marker and its payload must be published together, or a reader could take the marker
      // without its second word.
      if (i + 1 >= count) fail("marker pair cut by the published index");
      const std::uint32_t payload = ring.word((from + i + 1) & mask);
      if (!payload_ok(payload)) fail("marker with an unknown payload");
      ++i;
      continue;
    }
    // Slot in the top 3 bits, channel in the next 5, code in the low 24: 0x43001234 is slot 2,
    // channel 3, code 0x1234.
    const kvda_slot_t &rec = kvdcfg[w >> 29];
    if (rec.type == 0) fail("data word of an empty slot");
    const std::uint32_t channel = (w >> 24) & 0x1F;
    // The limit is the count less one, cut to five bits: 4 channels allow 0 to 3, while a count of
    // 0 wraps to 31 and allows all.
    if (channel > ((rec.num_channels - 1u) & 0x1Fu)) fail("channel outside the slot's mask");
    const std::uint32_t code_limit = wide18 && rec.adc_bits == 18 ? 0x3FFFF : 0xFFFF;
    if ((w & 0xFFFFFF) > code_limit) fail("code wider than the converter");
  }
}

}  // namespace kvda::fuzz
