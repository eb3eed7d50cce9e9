// Sending the server's messages on its XPUB socket.
#include "serve_publisher.h"
#include "zmq_again.h"

#include <chrono>

namespace kvda::tool {

int64_t host_time_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Publisher::Publisher(zmq::context_t &context, int hwm) : socket_(context, zmq::socket_type::xpub) {
  socket_.set(zmq::sockopt::sndhwm, hwm);
  socket_.set(zmq::sockopt::sndbuf, kSocketBuffer);
  // Every subscription and unsubscription is passed up, so joins can be counted and answered
  // with the description at once.
  socket_.set(zmq::sockopt::xpub_verboser, true);
  // Subscriptions are all that subscribers send: a byte and a topic, which here is empty. The
  // bound counts the CURVE handshake's commands too, which take a few hundred bytes.
  socket_.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(4096));
  // What is queued at the end (the last block, the final description) still goes out, within
  // a bound.
  socket_.set(zmq::sockopt::linger, 2000);
}

void Publisher::bind(const std::string &endpoint) {
  socket_.bind(endpoint);
}

std::string Publisher::endpoint() const {
  return socket_.get(zmq::sockopt::last_endpoint);
}

void Publisher::send(const wire::BlockMessage &m) {
  const size_t n = m.part_count();
  for (size_t i = 0; i < n; ++i) {
    const wire::Part p = m.part(i);
    const zmq::send_flags more = i + 1 < n ? zmq::send_flags::sndmore : zmq::send_flags::none;
    (void)again_on_eintr([&] {
      return socket_.send(zmq::const_buffer(p.data, p.size), more | zmq::send_flags::dontwait);
    });
  }
  ++blocks_sent_;
}

void Publisher::send_description(uint64_t stream_id, uint32_t run, const std::string &json) {
  uint8_t header[wire::kHeaderSize];
  wire::encode_description_header(stream_id, run, host_time_ns(), header);
  (void)again_on_eintr([&] {
    return socket_.send(zmq::const_buffer(header, sizeof header),
                        zmq::send_flags::sndmore | zmq::send_flags::dontwait);
  });
  (void)again_on_eintr([&] {
    return socket_.send(zmq::const_buffer(json.data(), json.size()), zmq::send_flags::dontwait);
  });
}

bool Publisher::take_subscriptions() {
  bool joined = false;
  zmq::message_t m;
  for (int i = 0; i < 256; ++i) {
    if (!again_on_eintr([&] { return socket_.recv(m, zmq::recv_flags::dontwait); })) break;
    // Only subscriptions to everything count: they are what kvda's subscribers make, and a
    // peer cannot inflate the count with topics of its own.
    if (m.size() != 1) continue;
    const uint8_t what = *static_cast<const uint8_t *>(m.data());
    if (what == 1) {
      ++subscribers_;
      joined = true;
    } else if (what == 0 && subscribers_ > 0) {
      --subscribers_;
    }
  }
  return joined;
}

}  // namespace kvda::tool
