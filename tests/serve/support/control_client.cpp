// Requests to the control socket with cppzmq.
#include "control_client.h"

#include <gtest/gtest.h>

#include <zmq.hpp>

namespace kvda::servetest {

// Sends one text over a fresh REQ socket and waits for one reply. The JSON variant serialises its
// request, goes through the text variant and parses what comes back, so an empty result means a
// send or receive that timed out or, for JSON, a reply that did not parse. The calls share the
// ZeroMQ context but no socket.
std::optional<std::string> request_text(const std::string &endpoint, const std::string &text,
                                        double timeout_s, const std::optional<CurveClient> &curve) {
  static zmq::context_t context(1);
  zmq::socket_t s(context, zmq::socket_type::req);
  // Closing the socket then drops a request still queued for a peer that never answered, so ending
  // the context at exit does not wait for it.
  s.set(zmq::sockopt::linger, 0);
  s.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout_s * 1000));
  s.set(zmq::sockopt::sndtimeo, static_cast<int>(timeout_s * 1000));
  // The keys must be set before connect(), because a connection takes the options in force when it
  // is made.
  if (curve) {
    s.set(zmq::sockopt::curve_serverkey, curve->server_public);
    s.set(zmq::sockopt::curve_publickey, curve->public_key);
    s.set(zmq::sockopt::curve_secretkey, curve->secret_key);
  }
  s.connect(endpoint);
  if (!s.send(zmq::buffer(text), zmq::send_flags::none)) return std::nullopt;
  zmq::message_t reply;
  if (!s.recv(reply, zmq::recv_flags::none)) return std::nullopt;
  return reply.to_string();
}

std::optional<nlohmann::json> request(const std::string &endpoint, const nlohmann::json &j,
                                      double timeout_s, const std::optional<CurveClient> &curve) {
  const std::optional<std::string> text = request_text(endpoint, j.dump(), timeout_s, curve);
  if (!text) return std::nullopt;
  const nlohmann::json reply = nlohmann::json::parse(*text, nullptr, false);
  EXPECT_FALSE(reply.is_discarded()) << "a reply that is not JSON: " << *text;
  if (reply.is_discarded()) return std::nullopt;
  return reply;
}

}  // namespace kvda::servetest
