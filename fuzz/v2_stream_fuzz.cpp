// Fuzz target: arbitrary datagram sequences straight into the version-2 receiver's parser, in
// frame mode or as the raw service capture, with the application's calls (a new stream, a sync
// request, the stop) between them. After each datagram the write index must lie inside the
// ring, no more frames may be published than the datagram's words can complete, the words of
// the frames published must be well formed, and once do_quit is set nothing may change.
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

constexpr int kFrameWords = 10;        // header, eight slot words, end marker
constexpr int kMaxWordsPerFrame = 10;  // eight data words and a sync marker pair

Ring ring;
Progress progress;

const std::vector<std::uint32_t> kPayloads = {KVDA_MARKER_SYNC};

// The frames a datagram's words can complete: a frame is published once the header after its
// end marker has been read, so each one published owns a word of the datagram, ten words after
// the previous one's. In service mode every word may be an end marker.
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
                      kPayloads, false);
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
  for (const Datagram &d : datagrams) {
    before_datagram(d);
    const bool quit = net::do_quit.load() != 0;
    const kvda_stats_t stats_before = net::kvda_stats;
    const int index_before = net::buffer_ptr;
    const bool going =
        net::handle_datagram_v2(stream, d.bytes.data(), static_cast<int>(d.bytes.size()));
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
