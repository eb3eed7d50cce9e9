// Reading and writing CURVE key files. A file holds lines `public-key = "..."` and, for a key
// pair, `secret-key = "..."`; lines starting with '#' are comments; a bare 40-character key on
// a line of its own is read as a public key, so a list of client keys may be either.
#include "curve_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "errors.h"

namespace kvda::tool {
namespace {

// Turns CURVE keys into files and back. Both readers, read_key_pair and read_public_keys, take
// their lines from key_lines, which tests each key by decoding it with key_bytes, and then apply
// their own rule on which names may appear. In the other direction make_keys has new_key_pair draw
// two independent pairs, and write_pair puts each into a secret and a public file through
// write_file. No state is kept between calls, and trouble with a file leaves as a Failure.
constexpr size_t kZ85Length = 40;
constexpr size_t kMaxKeyFileBytes = 1 << 20;

// Text of blanks alone gives an empty string. '\r' counts as a blank, so lines ending in CRLF read
// the same. For "  ab " a is 2 and b is 3, so 3 - 2 + 1 = 2 characters are kept.
std::string trim(const std::string &s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

struct KeyLine {
  std::string name;  // "public-key", "secret-key", or "" for a bare key
  std::string key;
};

// Lines of a key file; throws Failure for a line that is neither a comment nor a key.
std::vector<KeyLine> key_lines(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw Failure("cannot read the key file " + path + ": " + std::strerror(errno));
  std::vector<KeyLine> lines;
  std::string line;
  size_t bytes = 0, number = 0;
  while (std::getline(in, line)) {
    ++number;
    bytes += line.size() + 1;
    if (bytes > kMaxKeyFileBytes) throw Failure("the key file " + path + " is too long");
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    KeyLine k;
    // The name ends at the first '=', so a further '=' inside a quoted key, where Z85 allows it,
    // stays in the value.
    const size_t eq = t.find('=');
    std::string value = t;
    if (eq != std::string::npos) {
      k.name = trim(t.substr(0, eq));
      value = trim(t.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
    }
    if ((k.name != "" && k.name != "public-key" && k.name != "secret-key") ||
        key_bytes(value).empty()) {
      throw Failure("the key file " + path + ", line " + std::to_string(number) +
                    ": not a CURVE key");
    }
    k.key = value;
    lines.push_back(k);
  }
  return lines;
}

// O_EXCL makes open fail on an existing path, so a key file is not overwritten. The umask can take
// bits from `mode` but not add any.
void write_file(const std::string &path, const std::string &text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw Failure("cannot create " + path + ": " + std::strerror(errno));
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed) throw Failure("cannot write " + path + ": " + std::strerror(errno));
}

KeyPair new_key_pair() {
  char pub[kZ85Length + 1], sec[kZ85Length + 1];
  if (zmq_curve_keypair(pub, sec) != 0) {
    throw Failure(std::string("cannot make a CURVE key pair: ") + zmq_strerror(zmq_errno()));
  }
  return {pub, sec};
}

void write_pair(const std::string &dir, const std::string &name, const KeyPair &k) {
  write_file(dir + "/" + name + ".key",
             "# kvda serve CURVE key pair (" + name + "): keep this file secret\n" +
                 "public-key = \"" + k.public_key + "\"\nsecret-key = \"" + k.secret_key + "\"\n",
             0600);
  write_file(
      dir + "/" + name + ".pub",
      "# kvda serve CURVE public key (" + name + ")\npublic-key = \"" + k.public_key + "\"\n",
      0644);
}

}  // namespace

std::string key_bytes(const std::string &z85) {
  // The length has to be tested before decoding: 5 characters become 4 bytes, so 40 fill the
  // 32-byte buffer exactly and longer text would overrun it.
  if (z85.size() != kZ85Length) return "";
  uint8_t bytes[32];
  if (zmq_z85_decode(bytes, z85.c_str()) == nullptr) return "";
  return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

KeyPair read_key_pair(const std::string &path) {
  struct stat st {};
  // Any group or other bit refuses the file, not just the read bits: 0600 leaves 0 under the mask
  // 077, 0640 leaves 040. A failing stat is passed over here because key_lines then reports why
  // the file cannot be opened.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw Failure("the key file " + path +
                  " may be read by others than its owner; its secret key is not secret "
                  "(chmod 600 " +
                  path + ")");
  }
  KeyPair k;
  // A repeated name overwrites the earlier key, so the last one counts. A bare key has an empty
  // name and matches neither test, so a pair file needs its public key named.
  for (const KeyLine &line : key_lines(path)) {
    if (line.name == "secret-key") k.secret_key = line.key;
    if (line.name == "public-key") k.public_key = line.key;
  }
  if (k.public_key.empty() || k.secret_key.empty()) {
    throw Failure("the key file " + path + " needs a public-key and a secret-key line");
  }
  return k;
}

std::vector<std::string> read_public_keys(const std::string &path) {
  std::vector<std::string> keys;
  for (const KeyLine &line : key_lines(path)) {
    if (line.name == "secret-key") {
      throw Failure("the public key file " + path + " holds a secret key");
    }
    keys.push_back(line.key);
  }
  if (keys.empty()) throw Failure("the key file " + path + " holds no public key");
  return keys;
}

std::string make_keys(const std::string &dir) {
  // An existing directory is accepted with the mode it has; 0700 applies to a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Failure("cannot create " + dir + ": " + std::strerror(errno));
  }
  write_pair(dir, "server", new_key_pair());
  write_pair(dir, "client", new_key_pair());
  return "Wrote " + dir + "/server.key, server.pub, client.key and client.pub.\n" +
         "  server: kvda serve --curve-key " + dir + "/server.key --curve-clients " + dir +
         "/client.pub ...\n" + "  client: --curve-server " + dir + "/server.pub --curve-key " +
         dir + "/client.key\n" +
         "More clients: make more pairs and list their public keys in the --curve-clients "
         "file, one per line.\n";
}

}  // namespace kvda::tool
