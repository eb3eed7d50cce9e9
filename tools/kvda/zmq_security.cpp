// Endpoint classification, CURVE socket options and the ZAP handler.
#include "zmq_security.h"
#include "zmq_again.h"

#include <arpa/inet.h>

#include <vector>
#include <zmq_addon.hpp>

namespace kvda::tool {

bool is_local_endpoint(const std::string &endpoint) {
  if (endpoint.rfind("ipc://", 0) == 0 || endpoint.rfind("inproc://", 0) == 0) return true;
  if (endpoint.rfind("tcp://", 0) != 0) return false;
  const std::string rest = endpoint.substr(6);
  if (rest.find(';') != std::string::npos) return false;  // a source address: not for a bind
  // The last colon splits off the port, because an IPv6 host has colons of its own: "[::1]:5555"
  // gives "[::1]".
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = rest.substr(0, colon);
  if (host == "localhost" || host == "[::1]") return true;
  in_addr a{};
  // inet_pton takes only dotted IPv4 addresses, so wildcards, interface names and other host names
  // end here.
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// Call before bind: ZeroMQ applies these options only to later binds and connects.
void make_curve_server(zmq::socket_t &socket, const KeyPair &server) {
  socket.set(zmq::sockopt::curve_server, true);
  socket.set(zmq::sockopt::curve_secretkey, server.secret_key);
  socket.set(zmq::sockopt::zap_domain, "kvda-serve");
}

// Call before connect. Unlike the server, a client sets both halves of its own key pair.
void make_curve_client(zmq::socket_t &socket, const std::string &server_public,
                       const KeyPair &client) {
  socket.set(zmq::sockopt::curve_serverkey, server_public);
  socket.set(zmq::sockopt::curve_publickey, client.public_key);
  socket.set(zmq::sockopt::curve_secretkey, client.secret_key);
}

// The keys are stored decoded because a CURVE request carries the raw key, not Z85 text. An empty
// list refuses every client.
ZapHandler::ZapHandler(zmq::context_t &context, const std::vector<std::string> &allowed_z85)
    : socket_(context, zmq::socket_type::rep) {
  for (const std::string &k : allowed_z85)
    allowed_.insert(key_bytes(k));
  socket_.set(zmq::sockopt::linger, 0);
  socket_.bind("inproc://zeromq.zap.01");
}

// A request is: version, request id, domain, address, routing id, mechanism, credentials.
void ZapHandler::handle() {
  std::vector<zmq::message_t> request;
  // With dontwait, an empty result means no request is waiting, so a needless call returns without
  // blocking.
  if (!again_on_eintr([&] {
        return zmq::recv_multipart(socket_, std::back_inserter(request), zmq::recv_flags::dontwait);
      })) {
    return;
  }
  // A missing part reads as empty, so a short request is refused instead of being indexed past its
  // end.
  const auto part = [&](size_t i) {
    return i < request.size() ? request[i].to_string() : std::string();
  };
  const bool ok =
      request.size() >= 7 && part(0) == "1.0" && part(5) == "CURVE" && allowed_.count(part(6)) != 0;
  if (!ok) ++refused_;
  // Kept in a local because the reply's buffers only point at their bytes, which must live until
  // the send.
  const std::string id = part(1);
  std::vector<zmq::const_buffer> reply = {
      zmq::str_buffer("1.0"),
      zmq::buffer(id),
      ok ? zmq::str_buffer("200") : zmq::str_buffer("400"),
      ok ? zmq::str_buffer("OK") : zmq::str_buffer("client key not allowed"),
      zmq::str_buffer(""),
      zmq::str_buffer("")};
  (void)again_on_eintr(
      [&] { return zmq::send_multipart(socket_, reply, zmq::send_flags::dontwait); });
}

}  // namespace kvda::tool
