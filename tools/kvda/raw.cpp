// `kvda raw`: the service-mode capture. The library copies the rack's stream word by word into
// a ring of 16-bit entries; this command saves them, as they came, to a binary file of 16-bit
// little-endian words for a given time.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "kvda.h"
#include "kvda/rack_info.h"
#include "session.h"

namespace kvda::tool {
namespace {

using Clock = std::chrono::steady_clock;

// The word reader takes datagrams of at most 1536 bytes: 768 words each.
constexpr uint64_t kWordsPerDatagram = 768;

struct Look {
  uint32_t index = 0;
  long datagrams = 0;
};

// The write index with the datagram count published around it.
Look look() {
  kvda_stats_t before, after;
  Look l;
  for (int i = 0; i < 64; ++i) {
    kvda_get_stats(&before);
    l.index = static_cast<uint32_t>(kvda_get_buffer_ptr());
    kvda_get_stats(&after);
    if (before.packets == after.packets) break;
  }
  l.datagrams = after.packets;
  return l;
}

class RawFile {
 public:
  explicit RawFile(const std::string &path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) throw Failure("cannot create " + path + ": " + std::strerror(errno));
  }
  ~RawFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void write(const std::vector<uint16_t> &words) {
    if (words.empty()) return;  // an empty vector's data() may be null, which fwrite must not get
    if (std::fwrite(words.data(), sizeof(uint16_t), words.size(), file_) != words.size()) {
      throw Failure("cannot write " + path_ + ": " + std::strerror(errno));
    }
  }
  void close() {
    FILE *f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) throw Failure("cannot write " + path_ + ": " + std::strerror(errno));
  }
  void remove() {
    std::fclose(file_);
    file_ = nullptr;
    std::remove(path_.c_str());
  }

 private:
  std::string path_;
  FILE *file_;
};

// The capture moves on at each end-of-frame word 0xFFFF of the rack's word stream (version 1
// and 2 racks); datagrams without one leave nothing to save.
std::string no_service_stream(const Session &session, long datagrams, double seconds,
                              const std::string &path) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  if (datagrams == 0) {
    return "no data from the rack in " + std::string(text) + "; " + path + " was not kept";
  }
  const int version = reader::rack_version_of(reader::identification_of(session.inventory()));
  std::string why = "the rack gave no service stream: its " + std::to_string(datagrams) +
                    " datagrams in " + text +
                    " held no end-of-frame word 0xFFFF of the version-2 word stream";
  if (version >= 3) {
    why += " (a version-" + std::to_string(version) +
           " rack streams numbered packets instead; kvda raw needs a rack of version 1 or 2)";
  }
  return why + "; " + path + " was not kept";
}

}  // namespace

int run_raw(const RawOptions &o) {
  const int ring = checked_ring_samples(o.ring);
  if (!(o.seconds > 0)) throw UsageError("--seconds must be above 0");
  InterruptGuard guard;
  Session session(o.address, ring, true);
  note_streaming(session, "kvda raw");
  const uint16_t *entries = reinterpret_cast<const uint16_t *>(session.ring());
  const uint32_t mask = static_cast<uint32_t>(ring) - 1;
  RawFile file(o.output);

  Look last = look();
  uint32_t read = last.index & mask;
  if (kvda_start() < 0) {
    file.remove();
    throw library_failure("cannot start the capture");
  }
  const Clock::time_point start = Clock::now();
  uint64_t words = 0, overruns = 0;
  std::vector<uint16_t> chunk;
  const auto take = [&](const Look &now) {
    const uint32_t index = now.index & mask;
    const uint32_t count = (index - read) & mask;
    chunk.resize(count);
    for (uint32_t i = 0; i < count; ++i)
      chunk[i] = entries[(read + i) & mask];
    const long later = look().datagrams;
    // Words the receiver may have written since the last look, and while copying.
    const uint64_t since = (now.datagrams - last.datagrams + 1) * kWordsPerDatagram;
    const uint64_t during = (later - now.datagrams + 1) * kWordsPerDatagram;
    if (since >= static_cast<uint64_t>(ring) || count + during >= static_cast<uint64_t>(ring)) {
      ++overruns;  // overwritten before it was read: not written to the file
    } else {
      file.write(chunk);
      words += count;
    }
    read = index;
    last = now;
  };
  while (InterruptGuard::signal() == 0 &&
         std::chrono::duration<double>(Clock::now() - start).count() < o.seconds) {
    const Look now = look();
    if ((now.index & mask) == read) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    take(now);
  }
  const int stopped = kvda_stop();
  const std::string stop_error = stopped < 0 ? library_message() : "";
  take(look());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (words == 0 && overruns == 0 && InterruptGuard::signal() == 0) {
    file.remove();
    throw Failure(no_service_stream(session, last.datagrams, seconds, o.output));
  }
  file.close();
  std::printf("Captured %llu words (%llu bytes) in %.3f s into %s; %ld datagrams\n",
              static_cast<unsigned long long>(words), static_cast<unsigned long long>(words * 2),
              seconds, o.output.c_str(), last.datagrams);
  if (overruns != 0) {
    std::printf("  DATA LOST: %llu reads found the ring overwritten (a larger --ring helps)\n",
                static_cast<unsigned long long>(overruns));
  }
  if (stopped < 0) throw Failure("cannot stop the capture: " + stop_error);
  if (InterruptGuard::signal() != 0) return kExitSignalBase + InterruptGuard::signal();
  return kExitOk;
}

}  // namespace kvda::tool
