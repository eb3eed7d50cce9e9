// kvda serve --reconnect: a stream that stops is bridged within its run. What was read goes out
// first, the library is closed and opened again with the same settings, and the reader goes on
// on the new ring, so the subscribers see one reconnect gap and the run's blocks continue.
#include <chrono>
#include <cstdio>
#include <thread>

#include "errors.h"
#include "serve_server.h"

namespace kvda::tool {
namespace {

constexpr uint64_t kGapBurst = 32;  // blocks
constexpr double kGapSpeed = 20;    // times real time

}  // namespace

void Server::reconnect_rack(const std::string &why) {
  // The reader keeps what it read (it holds nothing of the ring between looks), and the run's
  // blocks go on after the gap at their usual length.
  std::fprintf(stderr, "kvda serve: %s; connecting again\n", why.c_str());
  session_ = nullptr;
  // The run goes on: its description keeps coming, so that subscribers wait for it.
  const Reconnected r = reconnect(*reconnect_, rack_, layout_, *owner_, [this] {
    if (Clock::now() - last_description_ >= std::chrono::seconds(1)) publish_description();
  });
  if (r.result == Reconnected::Result::interrupted) {
    end_run_without_rack(wire::EndReason::shutdown,
                         why + "; the server was told to end while it waited for the rack");
    return;
  }
  if (r.result != Reconnected::Result::connected) {
    rack_lost_ = true;
    lost_message_ = why + "; " + r.message;
    end_run_without_rack(wire::EndReason::rack_lost, lost_message_);
    return;
  }
  session_ = owner_->get();
  refresh_rack();
  reader_->resume(reader::RingAccess::library(session_->ring(), session_->ring_samples()));
  if (kvda_start() < 0) {
    rack_lost_ = true;
    lost_message_ = why + "; connected again, but cannot start acquisition: " + library_message();
    end_run_without_rack(wire::EndReason::rack_lost, lost_message_);
    return;
  }
  last_data_ = Clock::now();
  publish_description();
}

// The run's last block, empty, when the library is already closed (its ring is gone).
void Server::end_run_without_rack(wire::EndReason reason, const std::string &message) {
  close_run(empty_block(stats_), reason, message);
}

// The blocks of a reconnect gap come from the reader all at once (a block per 5 ms of outage);
// sent at once they would overflow every subscriber's queue, which would then miss them as lost
// blocks. They go out in small bursts, about twenty times faster than real time.
void Server::pace_gap(const reader::Block &block) {
  bool gap = false;
  for (const reader::Marker &m : block.markers)
    gap = gap || (m.kind == reader::MarkerKind::reconnect && m.frames == block.frames);
  if (!gap) return;
  if (++gap_blocks_ % kGapBurst == 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(
        kGapBurst * static_cast<double>(block.frames) / layout_.frame_rate / kGapSpeed));
  }
}

// Says how long the last outage was once the new stream has shown it.
void Server::report_reconnection() {
  const std::vector<reader::Reconnection> &r = reader_->reconnections();
  if (r.size() == reported_reconnections_) return;
  reported_reconnections_ = r.size();
  std::fprintf(stderr,
               "kvda serve: the stream is back after %.3f s; %llu frames marked reconnect at "
               "frame %llu\n",
               r.back().seconds, static_cast<unsigned long long>(r.back().frames),
               static_cast<unsigned long long>(r.back().frame));
}

}  // namespace kvda::tool
