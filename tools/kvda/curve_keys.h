// ZeroMQ CURVE keys of `kvda serve` and its clients in files: a key pair file (public and
// secret key, readable by its owner only) and public key files (one or more public keys, e.g.
// the clients a server lets in). Keys are Z85 text, as ZeroMQ prints them.
#pragma once

#include <string>
#include <vector>

namespace kvda::tool {

struct KeyPair {
  std::string public_key;  // 40 characters of Z85
  std::string secret_key;
};

// Both throw Failure naming the file and what is wrong with it. A key pair file that others
// than its owner may read is refused: its secret key would not be secret.
KeyPair read_key_pair(const std::string &path);
std::vector<std::string> read_public_keys(const std::string &path);

// The 32 bytes a Z85 key stands for; empty for text that is not a key.
std::string key_bytes(const std::string &z85);

// Makes DIR (if need be) with a key pair for a server and one for a client: server.key,
// server.pub, client.key, client.pub. Never overwrites a file. Returns the lines to print.
std::string make_keys(const std::string &dir);

}  // namespace kvda::tool
