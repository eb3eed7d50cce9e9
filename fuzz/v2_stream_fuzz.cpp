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

// Words the receiver took from the datagrams handed out last (none from one it drops), and the
// frames those words can complete: a frame is published once the header after its end marker
// has been read, so each one published owns a word of a datagram, ten words after the previous
// one's.
long frames_possible() {
  const Window w = last_window();
  long most = 0;
  for (std::size_t i = 0; i < w.count; ++i) {
    const Datagram &d = w.first[i];
    if (filtered && (d.control & kForeign) != 0) continue;
    const std::size_t bytes = d.size < kReceiveBytes ? d.size : kReceiveBytes;
    const long words = bytes < 2 ? 0 : static_cast<long>(bytes / 2);
    most += ring.service ? words : (words == 0 ? 0 : (words - 1) / kFrameWords + 1);
  }
  return most;
}

void check_published() {
  const net::frame_count_t frames = net::frame_cnt;
  const net::frame_count_t added = frames - frames_before;
  const long most = frames_possible();
  if (added < 0 || added > most) fail("more frames published than the words can complete");
  if (added > 0) {
    if (net::buffer_ptr < 0 || net::buffer_ptr > net::ring_mask()) {
      fail("write index outside the ring");
    }
    if (!ring.service && added * kMaxWordsPerFrame < ring.entries) {
      const int count = (net::buffer_ptr - index_before) & net::ring_mask();
      if (count > added * kMaxWordsPerFrame) fail("frames wrote more words than frames have");
      check_words(ring, index_before, count, kPayloads, false);
    }
  }
  frames_before = frames;
  index_before = net::buffer_ptr & net::ring_mask();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  reset_stream_state();
  Input in(data, size);
  filtered = (install_setup(in, ring, true) & kFilter) != 0;
  queue_datagrams(in);
  frames_before = 0;
  index_before = net::buffer_ptr & net::ring_mask();
  set_check(check_published);
  net::udp_listener_v2();
  check_published();
  reset_stream_state();
  ring.storage.reset();
  return 0;
}
