// The data socket of `kvda serve`: an XPUB socket that sends block and description messages
// and sees subscriptions come and go. Sending never waits: a subscriber whose queue is full
// (its high-water mark) misses the message, and no one else does.
#pragma once

#include <cstdint>
#include <string>

#include <zmq.hpp>

#include "wire_format.h"

namespace kvda::tool {

class Publisher {
 public:
  // Kernel socket buffers are fixed, so that the high-water mark, not the kernel's
  // automatic tuning, decides how far behind a subscriber may fall.
  static constexpr int kSocketBuffer = 256 * 1024;

  Publisher(zmq::context_t &context, int hwm);
  zmq::socket_t &socket() { return socket_; }
  void bind(const std::string &endpoint);
  std::string endpoint() const;

  void send(const wire::BlockMessage &message);
  void send_description(uint64_t stream_id, uint32_t run, const std::string &json);

  // Takes the subscription messages that arrived; true when a subscriber joined, which then
  // needs the description.
  bool take_subscriptions();
  long subscribers() const { return subscribers_; }  // subscriptions to everything now
  uint64_t blocks_sent() const { return blocks_sent_; }

 private:
  zmq::socket_t socket_;
  long subscribers_ = 0;
  uint64_t blocks_sent_ = 0;
};

int64_t host_time_ns();  // CLOCK_REALTIME in nanoseconds since the Unix epoch

}  // namespace kvda::tool
