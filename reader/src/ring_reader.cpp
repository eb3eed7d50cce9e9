// Polling the ring: consistent looks at the write index and frame count, copying, and the test
// for data that the receiver overwrote before it was read.
#include "ring_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kvda::reader {
namespace {

// At most a lost-packet marker and a sync marker per packet and one external-sync marker per
// frame (version 3); a sync marker and a gap marker per frame (version 2, whose longer gaps,
// told by several gap markers, are rare enough to be within the margins); two words each.
constexpr uint64_t kMarkerWordsPerPacket = 2 + 2 + 64 * 2;
constexpr uint64_t kMarkerWordsPerFrameV2 = 2 + 2;
constexpr int kObserveTries = 64;

// The monotonic clock right after the frame count, and the real-time clock as it stood at that
// moment: it is read between two monotonic readings and moved back by half their distance, so
// that the pair's offset does not carry the time the readings took. std::chrono's steady and
// system clocks are CLOCK_MONOTONIC and CLOCK_REALTIME here, and their counterparts elsewhere.
void read_clocks(Chunk *when) {
  using namespace std::chrono;
  const int64_t m1 = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  const int64_t r = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t m2 = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  when->monotonic_ns = m1;
  when->realtime_ns = r - (m2 - m1) / 2;
}

// Copies ring words that the receiver may be overwriting meanwhile: a reader that fell a whole
// ring behind races it by design, and tells from the frame count afterwards whether the copy
// was overtaken. Under the thread sanitizer the copy is a word loop that it leaves
// uninstrumented; its memcpy would go through a race report for every word the receiver
// overtook, and a reader a ring behind copies megabytes at once: minutes of reports for a copy
// that is thrown away.
#if defined(__SANITIZE_THREAD__)
#define KVDA_RACING_COPY_LOOP 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVDA_RACING_COPY_LOOP 1
#endif
#endif

#ifdef KVDA_RACING_COPY_LOOP
__attribute__((no_sanitize("thread"))) void copy_racing(uint32_t *out, const uint32_t *ring,
                                                        uint32_t count) {
  const volatile uint32_t *in = ring;  // volatile: the loop must not become a memcpy call
  for (uint32_t i = 0; i < count; ++i)
    out[i] = in[i];
}
#else
void copy_racing(uint32_t *out, const uint32_t *ring, uint32_t count) {
  std::memcpy(out, ring, count * sizeof(uint32_t));
}
#endif

}  // namespace

RingAccess RingAccess::library(const uint32_t *base, uint32_t length) {
  RingAccess a;
  a.base = base;
  a.length = length;
  a.write_index = kvda_get_buffer_ptr;
  a.frame_count = kvda_get_frame_count;
  a.stats = kvda_get_stats;
  return a;
}

uint64_t StreamShape::data_words(uint64_t frames) const {
  return frames / frames_per_unit() * data_words_per_unit;
}

uint64_t StreamShape::max_words(uint64_t frames) const {
  if (kind == StreamKind::packets) {
    return (frames / 64 + 1) * (data_words_per_unit + kMarkerWordsPerPacket);
  }
  return frames * (data_words_per_unit + kMarkerWordsPerFrameV2) + kMarkerWordsPerFrameV2;
}

StreamShape stream_shape(const Layout &layout) {
  StreamShape shape;
  shape.kind = layout.kind;
  for (const SlotLayout &s : layout.slots) {
    if (shape.kind == StreamKind::packets) {
      shape.data_words_per_unit += s.decimated ? 32 : 64;
    } else {
      shape.data_words_per_unit += 1;
    }
  }
  return shape;
}

bool chunk_overwritten(const StreamShape &shape, uint64_t ring_length, uint64_t frames,
                       uint64_t words, uint64_t frames_while_copying, bool expect_data) {
  if (shape.max_words(frames) >= ring_length) return true;
  if (expect_data && shape.data_words(frames) > words) return true;
  // The packet being decoded while we copied is not counted yet: one unit more.
  const uint64_t ahead = shape.max_words(frames_while_copying + shape.frames_per_unit());
  return words + ahead >= ring_length;
}

RingReader::RingReader(RingAccess ring, StreamShape shape) : ring_(ring), shape_(shape) {}

bool RingReader::observe(uint32_t *index, uint32_t *frames, kvda_stats_t *stats,
                         Chunk *when) const {
  // Index, count and statistics are published together but read by separate calls; they belong
  // together when the frame count did not move around them. The clocks are read right after:
  // every frame counted was published before that moment.
  for (int i = 0; i < kObserveTries; ++i) {
    const uint32_t before = static_cast<uint32_t>(ring_.frame_count());
    *index = static_cast<uint32_t>(ring_.write_index());
    ring_.stats(stats);
    *frames = static_cast<uint32_t>(ring_.frame_count());
    if (*frames != before) continue;
    if (when != nullptr) read_clocks(when);
    return true;
  }
  return false;
}

void RingReader::begin() {
  kvda_stats_t stats;
  for (int i = 0; i < 1000 && !observe(&read_, &frames_, &stats, nullptr); ++i) {
  }
  read_ &= ring_.length - 1;
}

bool RingReader::next(Chunk *chunk, bool expect_data) {
  uint32_t index = 0, frames = 0;
  if (!observe(&index, &frames, &chunk->stats, chunk)) return false;
  const uint32_t mask = ring_.length - 1;
  index &= mask;
  const uint32_t count = (index - read_) & mask;
  const uint32_t new_frames = frames - frames_;
  if (count == 0 && new_frames == 0) return false;
  chunk->words.resize(count);
  const uint32_t first = std::min(count, ring_.length - read_);
  copy_racing(chunk->words.data(), ring_.base + read_, first);
  copy_racing(chunk->words.data() + first, ring_.base, count - first);
  const uint32_t after = static_cast<uint32_t>(ring_.frame_count());
  chunk->frames = new_frames;
  chunk->overwritten =
      chunk_overwritten(shape_, ring_.length, new_frames, count, after - frames, expect_data);
  read_ = index;
  frames_ = frames;
  return true;
}

}  // namespace kvda::reader
