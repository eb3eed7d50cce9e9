// Receiving, checking and following served streams.
#include "subscriber.h"

#include <cstdio>

#include "errors.h"
#include "kvda/rack_info.h"
#include "zmq_again.h"
#include "zmq_security.h"

namespace kvda::tool {
namespace {

// The longest valid message is a block that ends a run: the header, the markers, one part for each
// slot and the end message, so 3 + 8 = 11 parts.
constexpr size_t kMaxParts = 3 + wire::kMaxSlots;
// Bounds one call of receive, so that a busy endpoint cannot keep the others from their turn.
// Messages beyond it stay in the socket's queue for the next poll.
constexpr int kMessagesPerTurn = 512;
// The largest block a server sends: 65536 rows of 32 channels, plus room; bigger is refused.
constexpr int64_t kMaxMessageBytes = 64ll << 20;
// A description is a few kilobytes; a much longer one is not worth parsing.
constexpr size_t kMaxDescriptionBytes = 1 << 20;

// Gives the phrase that end_run puts before the server's own message. The reason none gets the
// general phrase at the end; the tracker uses it when a run is known to be over only because
// another one began.
const char *reason_text(wire::EndReason r) {
  switch (r) {
    case wire::EndReason::stopped:
      return "the server's stream was stopped";
    case wire::EndReason::shutdown:
      return "the server shut down";
    case wire::EndReason::rack_lost:
      return "the server lost the rack";
    case wire::EndReason::rack_silent:
      return "the rack stopped sending";
    case wire::EndReason::failed:
      return "the server failed";
    case wire::EndReason::none:
      break;
  }
  return "the run ended";
}

}  // namespace

bool StreamTracker::matches_layout(const wire::BlockView &b, std::string *why) const {
  const reader::Layout &l = description_->layout;
  // The counts must agree first, because the loop below indexes the header's entries by the
  // description's slots.
  if (b.header.slot_count != l.slots.size()) {
    *why = "a block whose slots differ from the stream's description";
    return false;
  }
  for (size_t i = 0; i < l.slots.size(); ++i) {
    if (b.header.slots[i].slot != l.slots[i].slot ||
        b.header.slots[i].channels != l.slots[i].channels) {
      *why = "a block whose slots differ from the stream's description";
      return false;
    }
  }
  if (b.header.codes() != description_->run.codes) {
    *why = "a block whose sample type differs from the stream's description";
    return false;
  }
  return true;
}

// Every block of a run but its last spans the stream's block length, and so do the blocks
// missed before this one: their rows follow from their frames, whatever the server says.
bool StreamTracker::whole_blocks(const wire::Header &h, std::string *why) const {
  const uint64_t block_frames = description_->block_frames;
  // Only the block that ends a run may be short. With 256 frames to a block, a last block of 100
  // passes, but 100 frames in the middle of a run are refused.
  if (h.frames > block_frames || (!h.end_of_stream() && h.frames != block_frames)) {
    *why = "a block of another length than the stream's blocks";
    return false;
  }
  const uint64_t blocks = h.sequence - next_sequence_;
  // The subtraction above wraps for an older number, which the first test catches. The limit of
  // 2^32 blocks keeps the product within 64 bits, as a block has at most 2^20 frames. Example with
  // 256 frames to a block: if block 5 at frame 1280 is expected and block 7 arrives, two blocks
  // are missing and it must start at frame 1792.
  if (h.sequence < next_sequence_ || blocks > (1ull << 32) ||
      h.first_frame - next_frame_ != blocks * block_frames) {
    *why = "a block whose frames do not follow from its sequence number";
    return false;
  }
  for (size_t i = 0; i < h.slot_count; ++i) {
    const uint64_t per_row = static_cast<uint64_t>(description_->layout.slots[i].frames_per_row());
    // Tested by multiplying, so no remainder is lost: the two missing blocks of 256 frames are 512
    // frames, which at 8 frames per row must be exactly 64 rows.
    if ((h.slots[i].first_row - next_rows_[i]) * per_row != blocks * block_frames) {
      *why = "a block whose rows do not follow from its sequence number";
      return false;
    }
  }
  return true;
}

// Needs a stored description, and run_ must still name the run that is ending, so block calls it
// before taking over the new number. The state changes before the sink is told, and from then on
// late blocks of the run are dropped.
void StreamTracker::end_run(wire::EndReason reason, const std::string &message, StreamSink &sink) {
  following_ = false;
  ended_run_ = run_;
  std::string text = reason_text(reason);
  if (!message.empty()) text += ": " + message;
  sink.ended(*description_, reason, text);
}

void StreamTracker::description(const std::string &endpoint, StreamDescription d,
                                StreamSink &sink) {
  // Replaced before the run is ended, so the sink's `ended` receives the new description. `run`
  // refers to the stored copy because `d` has been moved from.
  description_ = std::move(d);
  const RunFacts &run = description_->run;
  // The run being followed is over although its last block never came: the server dropped
  // it for this subscriber, or the stream went on to another run.
  if (following_ && (run.run != run_ || !description_->running())) {
    // A description of the same run carries its own end reason and message. One of another run
    // says nothing about how the old one ended, hence the reason none.
    const bool same = run.run == run_;
    end_run(same ? run.end : wire::EndReason::none,
            same ? run.end_message + " (its last block did not arrive)"
                 : "a new run began before its last block arrived",
            sink);
  }
  sink.described(endpoint, *description_);
}

void StreamTracker::block(const std::string &endpoint, const wire::BlockView &b, StreamSink &sink) {
  if (!description_) return;  // blocks count once the stream has described itself
  std::string why;
  if (!matches_layout(b, &why)) {
    sink.rejected(endpoint, why);
    return;
  }
  const wire::Header &h = b.header;
  if (!following_ || h.run != run_) {
    // Dropped without a `rejected`, since late blocks are an ordinary event: once a description
    // has ended run 3, blocks of run 3 still queued end here, while run 4 starts anew. ended_run_
    // begins at 0 and runs are counted from 1.
    if (h.run <= ended_run_) return;  // the rest of a run already over
    if (following_) end_run(wire::EndReason::none, "a new run began", sink);
    following_ = true;
    run_ = h.run;
    // Following starts at whatever block arrives first. A subscriber that joins at block 40
    // expects 40 here, so blocks 0 to 39 are not reported as missed.
    next_sequence_ = h.sequence;
    next_frame_ = h.first_frame;
    next_rows_.resize(h.slot_count);
    for (size_t i = 0; i < h.slot_count; ++i)
      next_rows_[i] = h.slots[i].first_row;
  }
  // A repeated or older block fails the first test. The block that is next in line must start
  // exactly at next_frame_, while a later one may start further on. whole_blocks then subtracts
  // these numbers without going below zero.
  if (h.sequence < next_sequence_ || h.first_frame < next_frame_ ||
      (h.sequence == next_sequence_ && h.first_frame != next_frame_)) {
    sink.rejected(endpoint, "a block out of order");
    return;
  }
  for (size_t i = 0; i < h.slot_count; ++i) {
    // The same rule for the rows of each slot: equal for the next block in line, equal or greater
    // after a gap.
    const bool bad = h.slots[i].first_row < next_rows_[i] ||
                     (h.sequence == next_sequence_ && h.slots[i].first_row != next_rows_[i]);
    if (bad) {
      sink.rejected(endpoint, "a block whose rows do not follow the previous block's");
      return;
    }
  }
  // The last check, before the sink hears of the block and before the expected numbers move. A
  // refused block therefore leaves the position as it was, and the next good block reports it
  // among the missed ones.
  if (!whole_blocks(h, &why)) {
    sink.rejected(endpoint, why);
    return;
  }
  // The gap is reported before the block that revealed it, so the sink hears of frames and rows in
  // stream order and can fill the hole first.
  if (h.sequence > next_sequence_) {
    MissedBlocks m;
    m.first_sequence = next_sequence_;
    m.blocks = h.sequence - next_sequence_;
    m.first_frame = next_frame_;
    m.frames = h.first_frame - next_frame_;
    m.first_row = next_rows_;
    for (size_t i = 0; i < h.slot_count; ++i)
      m.rows.push_back(h.slots[i].first_row - next_rows_[i]);
    sink.missed(*description_, m);
  }
  sink.block(*description_, b);
  // The end of this block is where the next must start, whether or not blocks were missed before
  // it.
  next_sequence_ = h.sequence + 1;
  next_frame_ = h.first_frame + h.frames;
  for (size_t i = 0; i < h.slot_count; ++i)
    next_rows_[i] = h.slots[i].first_row + h.slots[i].rows;
  // Comes after the block itself has been delivered, so the sink has the run's last data when it
  // learns of the end.
  if (h.end_of_stream()) end_run(h.end_reason, reader::printable(b.end_message), sink);
}

Subscription::Subscription(zmq::context_t &context, const std::string &endpoint,
                           const SubscriberOptions &o)
    : endpoint_(endpoint), timeout_(o.timeout), socket_(context, zmq::socket_type::sub) {
  // The options and the keys are set before connect, because ZeroMQ applies most of them only to
  // connections made afterwards.
  socket_.set(zmq::sockopt::rcvhwm, o.hwm);
  // The kernel's receive buffer is left to its own tuning: a fixed one makes Linux announce
  // the reopened window late after a stall, and the server's data then waits for its probes.
  socket_.set(zmq::sockopt::maxmsgsize, kMaxMessageBytes);
  socket_.set(zmq::sockopt::linger, 0);
  // Compares whether each one is empty, so both or neither pass, but not one alone.
  if (o.curve_server.empty() != o.curve_key.empty()) {
    throw UsageError("--curve-server and --curve-key go together");
  }
  if (!o.curve_server.empty()) {
    const std::vector<std::string> server = read_public_keys(o.curve_server);
    make_curve_client(socket_, server.front(), read_key_pair(o.curve_key));
  }
  // A SUB socket delivers nothing until it has a subscription.
  socket_.set(zmq::sockopt::subscribe, "");
  try {
    // ZeroMQ connects in the background, so success means only that the endpoint was accepted. A
    // server that is not there shows up later as silence.
    socket_.connect(endpoint);
  } catch (const zmq::error_t &e) {
    throw UsageError("cannot subscribe to '" + endpoint + "': " + e.what());
  }
  // Starts the clock for check_silence, so that an endpoint that never sends anything is reported
  // too.
  last_message_ = std::chrono::steady_clock::now();
}

void Subscription::reject(const std::string &why, StreamSink &sink) {
  sink.rejected(endpoint_, why);
}

void Subscription::receive(StreamSink &sink) {
  for (int turn = 0; turn < kMessagesPerTurn; ++turn) {
    std::vector<zmq::message_t> parts;
    zmq::message_t part;
    // An empty queue ends the turn early.
    if (!again_on_eintr([&] { return socket_.recv(part, zmq::recv_flags::dontwait); })) return;
    bool too_many = false;
    for (;;) {
      // Read before the part is moved into the list.
      const bool more = part.more();
      if (parts.size() < kMaxParts) {
        parts.push_back(std::move(part));
      } else {
        // Surplus parts are still taken off the socket, though not kept; otherwise the next turn
        // would begin in the middle of this message. ZeroMQ hands over a multipart message whole,
        // so its remaining parts can be read without waiting.
        too_many = true;
      }
      if (!more || !again_on_eintr([&] { return socket_.recv(part, zmq::recv_flags::dontwait); }))
        break;
    }
    // Set for malformed messages as well: silence means that nothing arrives, not that nothing
    // usable does.
    last_message_ = std::chrono::steady_clock::now();
    silent_ = false;
    if (too_many) {
      reject("a message of too many parts", sink);
    } else {
      handle(parts, sink);
    }
  }
}

// Expects at least one part, which receive provides. The wire parts point into the ZeroMQ
// messages, so a block view given to the sink lasts only for the call, and a sink that needs the
// samples later must copy them.
void Subscription::handle(const std::vector<zmq::message_t> &parts, StreamSink &sink) {
  std::vector<wire::Part> p;
  for (const zmq::message_t &m : parts)
    p.push_back({static_cast<const uint8_t *>(m.data()), m.size()});
  wire::Header h;
  std::string why;
  if (!wire::decode_header(p[0].data, p[0].size, &h, &why)) return reject(why, sink);
  if (h.kind == wire::MessageKind::description) {
    if (p.size() != 2) {
      return reject("a description of " + std::to_string(p.size()) + " parts", sink);
    }
    // Tested before the text is copied and parsed.
    if (p[1].size > kMaxDescriptionBytes) return reject("a description that is too long", sink);
    try {
      StreamDescription d = parse_description(parts[1].to_string());
      // The header's id chooses the tracker, so a description with another id would give that
      // stream a foreign layout.
      if (d.stream_id != h.stream_id) return reject("a description of another stream", sink);
      streams_[h.stream_id].description(endpoint_, std::move(d), sink);
    } catch (const DescriptionError &e) {
      reject(e.what(), sink);
    }
    return;
  }
  wire::BlockView view;
  if (!wire::decode_block(p.data(), p.size(), &view, &why)) return reject(why, sink);
  // Creates the tracker for an id seen for the first time; it passes over blocks until a
  // description has come.
  streams_[h.stream_id].block(endpoint_, view, sink);
}

void Subscription::check_silence(StreamSink &sink) {
  const double quiet =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - last_message_).count();
  // silent_ stays set until receive gets a message, which makes this one report for each quiet
  // spell.
  if (silent_ || quiet < timeout_) return;
  silent_ = true;
  sink.silent(endpoint_, quiet);
}

void poll_subscriptions(std::vector<std::unique_ptr<Subscription>> &subscriptions, StreamSink &sink,
                        std::chrono::milliseconds wait) {
  std::vector<zmq::pollitem_t> items;
  for (auto &s : subscriptions)
    items.push_back({s->socket().handle(), 0, ZMQ_POLLIN, 0});
  try {
    zmq::poll(items, wait);
  } catch (const zmq::error_t &e) {
    // A signal that interrupts the wait is no error; the loop below still runs, so silence is
    // checked then too.
    if (e.num() != EINTR) throw;
  }
  // items was filled in the order of the subscriptions, so one index serves both. Silence is
  // checked after receiving, so a message that was waiting resets the clock first.
  for (size_t i = 0; i < subscriptions.size(); ++i) {
    if (items[i].revents & ZMQ_POLLIN) subscriptions[i]->receive(sink);
    subscriptions[i]->check_silence(sink);
  }
}

}  // namespace kvda::tool
