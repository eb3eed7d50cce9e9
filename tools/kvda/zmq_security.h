// Who may reach the sockets of `kvda serve`: whether an endpoint stays on this host, CURVE on
// the server's and a client's sockets, and the ZAP handler that lets in only the listed client
// keys (without a handler, CURVE would admit anyone who knows the server's public key).
#pragma once

#include <set>
#include <string>

#include <zmq.hpp>

#include "curve_keys.h"

namespace kvda::tool {

// tcp:// on 127.0.0.0/8, localhost or [::1], ipc:// and inproc://. Anything else (another
// address, a wildcard, an interface name, another transport) may be reached from elsewhere.
bool is_local_endpoint(const std::string &endpoint);

void make_curve_server(zmq::socket_t &socket, const KeyPair &server);
// server_public: the server's public key (Z85).
void make_curve_client(zmq::socket_t &socket, const std::string &server_public,
                       const KeyPair &client);

// Answers ZeroMQ's authentication requests for the CURVE sockets of one context: bind it
// before those sockets, then call handle() whenever socket() is readable.
class ZapHandler {
 public:
  ZapHandler(zmq::context_t &context, const std::vector<std::string> &allowed_z85);
  zmq::socket_t &socket() { return socket_; }
  void handle();
  unsigned long refused() const { return refused_; }

 private:
  zmq::socket_t socket_;
  std::set<std::string> allowed_;  // 32-byte keys
  unsigned long refused_ = 0;
};

}  // namespace kvda::tool
