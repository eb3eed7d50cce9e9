// Fuzz target: arbitrary datagram sequences straight into the version-2 receiver's parser, in
// frame mode or as the raw service capture, with the application's calls (a new stream, a sync
// request, the stop) between them and arrival times that run on, jump or are missing. After
// each datagram the write index must lie inside the ring, no more frames may be published than
// the datagram's words can complete, the words of the frames published (gap markers included)
// must be well formed, and once do_quit is set nothing may change.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/datagram_feed.h"
#include "kvda.h"
#include "network/net_state.h"
#include "network/receiver_v2.h"

namespace {

using namespace kvda::fuzz;
namespace net = kvda::net;

constexpr int kFrameWords = 10;  // header, eight slot words, end marker
// Eight data words, a sync marker pair and the GAP pairs before the frame.
constexpr int kMaxWordsPerFrame = 10 + 2 * net::kMaxGapPairs;

// Arrival times: one datagram of 32 frames at 25000 frames/s after the other, unless the input
// says otherwise.
constexpr std::int64_t kStartNs = 1000000000;
constexpr std::int64_t kDatagramNs = 1280000;
constexpr std::int64_t kStallNs = 800000000;

Ring ring;
Progress progress;

bool v2_payload(std::uint32_t p) {
  return p == KVDA_MARKER_SYNC || (KVDA_MARKER_IS_GAP(p) && p != KVDA_MARKER_GAP(0));
}

// The frames a datagram's words can complete: a frame is published at its end marker, so each
// one published owns a word of the datagram, ten words after the previous one's. In service
// mode every word may be an end marker.
long frames_possible(const Datagram &d) {
  const std::size_t cap = static_cast<std::size_t>(net::kV2MaxDatagram);
  const std::size_t bytes = d.bytes.size() < cap ? d.bytes.size() : cap;
  const long words = bytes < 2 ? 0 : static_cast<long>(bytes / 2);
  return ring.service ? words : (words == 0 ? 0 : (words - 1) / kFrameWords + 1);
}

void check_published(const Datagram &d) {
  const net::frame_count_t added = progress.added();
  if (added < 0 || added > frames_possible(d)) {
    fail("more frames published than the words can complete");
  }
  // Service capture writes raw 16-bit entries, which are not sample words.
  if (added > 0) {
    check_publication(ring, progress, ring.service ? ring.entries : added * kMaxWordsPerFrame,
                      v2_payload, false);
  }
  progress.advance();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  reset_stream_state();
  Input in(data, size);
  install_setup(in, ring, true);
  const std::vector<Datagram> datagrams = read_datagrams(in);
  net::V2Stream stream;
  net::v2_start(stream, ring.service);
  progress.start();
  std::int64_t now = kStartNs;
  for (const Datagram &d : datagrams) {
    before_datagram(d);
    now += kDatagramNs + ((d.control & kStallBefore) != 0 ? kStallNs : 0);
    const bool quit = net::do_quit.load() != 0;
    const kvda_stats_t stats_before = net::kvda_stats;
    const int index_before = net::buffer_ptr;
    const bool going =
        net::handle_datagram_v2(stream, d.bytes.data(), static_cast<int>(d.bytes.size()),
                                (d.control & kNoTime) != 0 ? 0 : now);
    if (quit && (going || progress.added() != 0 || net::buffer_ptr != index_before ||
                 net::kvda_stats.packets != stats_before.packets)) {
      fail("the parser went on after do_quit");
    }
    check_published(d);
  }
  reset_stream_state();
  ring.storage.reset();
  return 0;
}
