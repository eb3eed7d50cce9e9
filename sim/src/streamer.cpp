// Stream thread: starts a stream when the run bit is set, paces it at 48 MHz / divisor frames
// per second, applies drop/duplicate/reorder/sequence/truncation faults and status packets,
// and stops when the run bit is cleared (unless the ignore-stop fault holds it running).
#include "streamer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "stream_format.h"

namespace kvda::sim {
namespace {

constexpr std::chrono::seconds kMaxLag{1};  // further behind than this, skip ahead

// Takes the mask apart from the plan, because begin() fixes the stream's mask in mask_. Any
// version of 3 or above is reported as 3, matching the encoder choice in send_unit().
std::string describe(const StreamPlan &p, uint16_t mask) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &p.dest.sin_addr, ip, sizeof ip);
  std::string s = "stream started: version " + std::to_string(p.version >= 3 ? 3 : 2) +
                  ", divisor " + std::to_string(p.divisor);
  if (p.version >= 3) {
    char m[8];
    std::snprintf(m, sizeof m, "0x%02x", mask);
    s += std::string(", slots ") + m;
  }
  return s + ", to " + ip + ":" + std::to_string(ntohs(p.dest.sin_port));
}

}  // namespace

Streamer::Streamer(RackState &state, int udp_fd, CounterBox &counters)
    : state_(state), fd_(udp_fd), box_(counters) {
  // The encoders get no buffer size, so this must hold the largest unit of either format: 76
  // version-2 frames of 20 bytes make 1520, against 1290 for version 3.
  buf_.resize(std::max(kMaxV3Packet, kMaxV2Datagram) + 16);
}

Streamer::~Streamer() {
  stop();
}

// Needs a stop() before a second call: assigning to a std::thread that is still joinable
// terminates the program.
void Streamer::start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = false;
    changed_ = true;
  }
  thread_ = std::thread([this] { run(); });
}

void Streamer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Streamer::wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed_ = true;
  }
  cv_.notify_all();
}

// Returns false only on quit. A passed deadline and a change both return true, so the caller must
// check the plan and the time again.
bool Streamer::wait(Clock::time_point deadline, bool forever) {
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [this] { return quit_ || changed_; };
  if (forever) {
    cv_.wait(lock, ready);
  } else {
    cv_.wait_until(lock, deadline, ready);
  }
  changed_ = false;
  return !quit_;
}

void Streamer::run() {
  StreamPlan plan;
  uint64_t generation = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quit_) break;
    }
    // Read before the snapshot, so a change landing between the two costs one more copy instead of
    // being missed. The local 0 differs from RackState's initial 1, which forces the first copy.
    const uint64_t g = state_.generation();
    if (g != generation) {
      state_.snapshot(&plan);
      generation = g;
    }
    // A stop and restart between two passes leaves the run bit set both times; only the epoch
    // shows it. begin() then follows in the same pass.
    if (streaming_ && plan.start_epoch != epoch_) end();  // stopped and started again
    // ignore_stop can only prolong a running stream, not start one, and losing the destination
    // ends the stream regardless.
    const bool want = plan.have_dest && (plan.run || (streaming_ && plan.faults.ignore_stop));
    if (!streaming_ && want) begin(plan);
    if (streaming_ && !want) end();
    if (!streaming_) {
      if (!wait(Clock::time_point{}, true)) break;
      continue;
    }
    // The due time multiplies all units since t0_ by one divisor, so keeping the old t0_ would
    // reprice units already sent.
    if (plan.divisor != divisor_) {  // a new clock: pace from here on
      divisor_ = plan.divisor;
      t0_ = Clock::now();
      units_since_t0_ = 0;
    }
    if (plan.realtime) {
      // One clock tick is 125/6 ns. With 64 frames and divisor 48, unit 1 is due 64 * 48 * 125 / 6
      // = 64000 ns after t0_.
      const uint64_t frames = plan.version >= 3 ? kFramesPerPacket : plan.v2_frames;
      // ns = units * frames * divisor / 48 MHz, exact in integers: no drift over long runs.
      const uint64_t ns = units_since_t0_ * frames * static_cast<uint64_t>(divisor_) * 125 / 6;
      const Clock::time_point due = t0_ + std::chrono::nanoseconds(ns);
      const Clock::time_point now = Clock::now();
      if (now < due) {
        if (!wait(due, false)) break;
        continue;
      }
      // Smaller lags are caught up by sending without waiting. Here only the schedule restarts;
      // frame and sequence numbers continue without a gap.
      if (now - due > kMaxLag) {
        t0_ = now;
        units_since_t0_ = 0;
      }
    }
    send_unit(plan);
    ++units_since_t0_;
  }
  if (streaming_) end();
}

void Streamer::begin(const StreamPlan &plan) {
  streaming_ = true;
  epoch_ = plan.start_epoch;
  index_ = 0;
  frame_ = 0;
  sequence_ = plan.faults.first_sequence;
  jumped_ = false;
  mask_ = plan.mask;  // the frame layout holds for the whole stream
  decimated_ = static_cast<uint16_t>(plan.decimated & plan.mask);
  divisor_ = plan.divisor;
  t0_ = Clock::now();
  units_since_t0_ = 0;
  held_.clear();
  {
    std::lock_guard<std::mutex> lock(box_.mu);
    box_.c.running = true;
    box_.c.next_sequence = sequence_;
    ++box_.c.streams_started;
  }
  state_.event(describe(plan, mask_));
}

void Streamer::end() {
  streaming_ = false;
  if (!held_.empty()) {
    // The datagram that waited for a successor goes out last.
    StreamPlan plan;
    state_.snapshot(&plan);
    std::vector<uint8_t> last;
    last.swap(held_);
    send_datagram(plan, last.data(), last.size(), false);
  }
  {
    std::lock_guard<std::mutex> lock(box_.mu);
    box_.c.running = false;
    ++box_.c.streams_stopped;
  }
  state_.event("stream stopped");
}

void Streamer::send_unit(const StreamPlan &plan) {
  const Faults &f = plan.faults;
  size_t size;
  uint64_t frames;
  if (plan.version >= 3) {
    if (index_ == 0 && f.status_first) {
      size_t n = encode_v3_status(sequence_, mask_, f.status_counters, buf_.data());
      send_datagram(plan, buf_.data(), n, true);
    }
    // The flag makes the jump happen once. From first sequence 0, a jump of 5 at unit 10 gives 0
    // to 9, then 15.
    if (f.sequence_jump != 0 && !jumped_ && index_ >= f.sequence_jump_at) {
      sequence_ += static_cast<uint64_t>(f.sequence_jump);
      jumped_ = true;
    }
    V3Layout layout{mask_, decimated_};
    // The stray repeats the coming packet's frames under another number. It leaves sequence_ alone
    // and bypasses the faults in deliver().
    if (f.stray_sequence != 0 && index_ == f.stray_at) {
      size =
          encode_v3_packet(layout, plan.slots, f, f.stray_sequence, frame_, divisor_, buf_.data());
      send_datagram(plan, buf_.data(), size, false);
    }
    size = encode_v3_packet(layout, plan.slots, f, sequence_, frame_, divisor_, buf_.data());
    ++sequence_;
    frames = kFramesPerPacket;
  } else {
    size = encode_v2_frames(plan.slots, frame_, plan.v2_frames, divisor_, buf_.data());
    frames = static_cast<uint64_t>(plan.v2_frames);
  }
  frame_ += frames;
  {
    // This lock must end before deliver(), which takes the same non-recursive mutex. Dropped units
    // are counted here too, and their sequence numbers stay used.
    std::lock_guard<std::mutex> lock(box_.mu);
    box_.c.frames_sent += frames;
    box_.c.next_sequence = sequence_;
    ++box_.c.packets_generated;
  }
  deliver(plan, buf_.data(), size);
  // With status_every_n 4, status packets follow units 3, 7 and 11. They carry sequence_ without
  // advancing it.
  if (plan.version >= 3 && f.status_every_n != 0 && (index_ + 1) % f.status_every_n == 0) {
    size_t n = encode_v3_status(sequence_, mask_, f.status_counters, buf_.data());
    send_datagram(plan, buf_.data(), n, true);
  }
  ++index_;
}

void Streamer::deliver(const StreamPlan &plan, const uint8_t *data, size_t size) {
  const Faults &f = plan.faults;
  out_.assign(data, data + size);
  // Truncation comes before padding, so with limits 100 and 20 a 1290-byte packet leaves as 120
  // bytes.
  if (f.truncate_datagrams != 0 && out_.size() > f.truncate_datagrams) {
    out_.resize(f.truncate_datagrams);
  }
  if (f.oversize_datagrams != 0) out_.insert(out_.end(), f.oversize_datagrams, 0xA5);
  if (f.drop.selects(index_)) {
    std::lock_guard<std::mutex> lock(box_.mu);
    ++box_.c.packets_dropped;
    return;
  }
  // Only one datagram is held at a time; a unit selected meanwhile goes out normally. Holding unit
  // 1 gives the order 0, 2, 1, and a dropped unit 2 prolongs the wait.
  if (f.reorder.selects(index_) && held_.empty()) {
    held_ = out_;
    return;
  }
  send_datagram(plan, out_.data(), out_.size(), false);
  if (f.duplicate.selects(index_)) send_datagram(plan, out_.data(), out_.size(), false);
  if (!held_.empty()) {
    std::vector<uint8_t> late;
    late.swap(held_);
    send_datagram(plan, late.data(), late.size(), false);
  }
}

void Streamer::send_datagram(const StreamPlan &plan, const uint8_t *data, size_t size,
                             bool status) {
  // Real-time streams never block; as-fast-as-possible streams let the socket pace them.
  const int flags = MSG_NOSIGNAL | (plan.realtime ? MSG_DONTWAIT : 0);
  // Counted under the lock held across the send: whoever has received the datagram and then
  // asks for the counters sees it counted.
  std::lock_guard<std::mutex> lock(box_.mu);
  const ssize_t n = ::sendto(fd_, data, size, flags, reinterpret_cast<const sockaddr *>(&plan.dest),
                             sizeof plan.dest);
  // A full socket buffer in real-time mode also ends here: the datagram is lost, not retried.
  if (n < 0) {
    ++box_.c.send_errors;
    return;
  }
  ++box_.c.datagrams_sent;
  if (status) {
    ++box_.c.status_packets_sent;
  } else {
    // Strays and duplicates count here as well, so this can exceed packets_generated.
    ++box_.c.packets_sent;
  }
}

}  // namespace kvda::sim
