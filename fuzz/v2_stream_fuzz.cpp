// Fuzz target: arbitrary datagram sequences into the version-2 receiver, in frame mode or as the
// raw service capture. After each datagram the write index must lie inside the ring, no more
// frames may be published than the datagram's words can complete, and the words of the frames
// published must be well formed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/datagram_feed.h"
#include "kvda.h"
#include "network/net_state.h"
#include "network/receiver.h"

namespace {

using namespace kvda::fuzz;
namespace net = kvda::net;

constexpr int kFrameWords = 10;        // header, eight slot words, end marker
constexpr int kMaxWordsPerFrame = 10;  // eight data words and a sync marker pair
constexpr std::size_t kReceiveBytes = net::kV2MaxDatagram;

Ring ring;
bool filtered = false;
net::frame_count_t frames_before = 0;
int index_before = 0;

const std::vector<std::uint32_t> kPayloads = {KVDA_MARKER_SYNC};

// Words the receiver took from the datagram handed out last (none for one it drops).
long words_taken() {
  const Datagram *d = last_delivered();
  if (d == nullptr || (filtered && (d->control & kForeign) != 0)) return 0;
  const std::size_t bytes = d->size < kReceiveBytes ? d->size : kReceiveBytes;
  return bytes < 2 ? 0 : static_cast<long>(bytes / 2);
}

void check_published(const Datagram *) {
  const net::frame_count_t frames = net::frame_cnt;
  const net::frame_count_t added = frames - frames_before;
  const long words = words_taken();
  // A frame is published once the header after its end marker has been read, so each one
  // published now owns a word of this datagram, ten words after the previous one's.
  const long most = ring.service ? words : (words == 0 ? 0 : (words - 1) / kFrameWords + 1);
  if (added < 0 || added > most) fail("more frames published than the words can complete");
  if (added > 0) {
    if (net::buffer_ptr < 0 || net::buffer_ptr > net::buffer_ptr_mask) {
      fail("write index outside the ring");
    }
    if (!ring.service && added * kMaxWordsPerFrame < ring.entries) {
      const int count = (net::buffer_ptr - index_before) & net::buffer_ptr_mask;
      if (count > added * kMaxWordsPerFrame) fail("frames wrote more words than frames have");
      check_words(ring, index_before, count, kPayloads, false);
    }
  }
  frames_before = frames;
  index_before = net::buffer_ptr & net::buffer_ptr_mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  reset_stream_state();
  Input in(data, size);
  filtered = (install_setup(in, ring, true) & kFilter) != 0;
  queue_datagrams(in);
  frames_before = 0;
  index_before = net::buffer_ptr & net::buffer_ptr_mask;
  set_check(check_published);
  net::udp_listener_v2();
  check_published(nullptr);
  reset_stream_state();
  ring.storage.reset();
  return 0;
}
