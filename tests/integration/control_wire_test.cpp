// Byte-level behaviour of the control channel against a scripted TCP peer on loopback: the exact
// request bytes, replies split on the wire, malformed reply lengths and a connection the peer
// has closed. These are the cases the rack simulator cannot produce on purpose.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvda.h"
#include "network/control.h"
#include "network/net_state.h"
#include "support/sim_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// A request or reply header: command or status word, then the length word.
Bytes header(std::uint32_t word, std::int32_t length) {
  Bytes b = le32(word);
  Bytes l = le32(static_cast<std::uint32_t>(length));
  b.insert(b.end(), l.begin(), l.end());
  return b;
}

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One scripted rack server connection. listen() on 127.0.0.1 with an ephemeral port for tests
// that hand the library's control connection over directly, or on addr:3666 for net_ctl_start.
class Peer {
 public:
  Peer() = default;
  ~Peer() {
    if (script_.joinable()) script_.join();
    if (conn_ >= 0) close(conn_);
    if (listen_ >= 0) close(listen_);
    kvda::net::give_up_control();
  }

  bool listen_on(const std::string &ip, std::uint16_t port) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &sin.sin_addr);
    if (bind(listen_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        listen(listen_, 1) != 0) {
      close(listen_);
      listen_ = -1;
      return false;
    }
    socklen_t len = sizeof sin;
    getsockname(listen_, reinterpret_cast<sockaddr *>(&sin), &len);
    address_ = sin;
    return true;
  }

  // Connects a socket to this peer and makes it the library's control connection.
  void attach_library() {
    ASSERT_TRUE(listen_on("127.0.0.1", 0));
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&address_), sizeof address_), 0);
    conn_ = accept(listen_, nullptr, nullptr);
    ASSERT_GE(conn_, 0);
    kvda::net::tsock = c;
  }

  bool accept_one(int timeout_ms) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    conn_ = accept(listen_, nullptr, nullptr);
    return conn_ >= 0;
  }

  // Runs script on its own thread, for replies that have to come after the library waits.
  void run(std::function<void(Peer &)> script) {
    script_ = std::thread([this, script] { script(*this); });
  }

  void join() {
    if (script_.joinable()) script_.join();
  }

  void send(const Bytes &b) {
    ASSERT_EQ(::send(conn_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }

  // Up to n bytes, waiting at most timeout_ms for each piece.
  Bytes read(std::size_t n, int timeout_ms = 2000) {
    Bytes b(n);
    std::size_t got = 0;
    while (got < n) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) break;
      ssize_t r = recv(conn_, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    b.resize(got);
    return b;
  }

  // True when the library has closed its end: whatever it sent is read and dropped until the
  // end of the stream arrives.
  bool library_closed(int timeout_ms = 2000) {
    std::uint8_t buf[256];
    for (int pieces = 0; pieces < 64; ++pieces) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) return false;
      ssize_t r = recv(conn_, buf, sizeof buf, 0);
      if (r <= 0) return r == 0;
    }
    return false;
  }

  void close_connection() {
    close(conn_);
    conn_ = -1;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  sockaddr_in address_{};
  std::thread script_;
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(0x41 + i);
  return b;
}

TEST(ControlWire, WriteSendsItsHeaderAndPayloadAndReturnsLenWhateverTheReplyLength) {
  struct Case {
    int command;
    int len;
    Bytes header;
    std::int32_t reply_length;
  };
  const Case cases[] = {
      {66, 65, {0x42, 0x00, 0x01, 0x00, 0x41, 0x00, 0x00, 0x00}, 7},
      {96 + 3, 128, {0x63, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00}, 0},
      {0x20000 + 3667, 0, {0x53, 0x0E, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    Peer peer;
    peer.attach_library();
    peer.send(header(0, c.reply_length));
    Bytes data = pattern(static_cast<std::size_t>(c.len));
    EXPECT_EQ(net_ctl_write(c.command, c.len ? data.data() : nullptr, c.len), c.len);
    EXPECT_EQ(peer.read(8 + data.size()), c.header + data);
    EXPECT_TRUE(peer.read(1, 50).empty()) << "nothing after the request";
  }
}

TEST(ControlWire, ZeroLengthReplyEndsTheReadWithoutAnotherReceive) {
  Peer peer;
  peer.attach_library();
  // Both replies are queued at once: the second header must not be taken as payload of the first.
  peer.send(header(0, 0) + header(0, 3) + Bytes{'a', 'b', 'c'});
  std::uint8_t buf[16];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(net_ctl_read(96, buf, 16), 0);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(net_ctl_read(97, buf, 16), 3);
  EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
  EXPECT_EQ(peer.read(16), header(96, 16) + header(97, 16));
}

// A reply delivered in pieces with pauses in between, header and payload alike.
TEST(ControlWire, ReplyArrivingInPiecesIsCollectedBeforeItIsLookedAt) {
  struct Case {
    std::vector<std::size_t> pieces;  // sizes of the consecutive sends of header + payload
  };
  const Case cases[] = {
      {{3, 5, 16}},       // header 3 + 5
      {{1, 1, 6, 16}},    // header byte by byte at first
      {{8, 1, 7, 8}},     // payload in three pieces
      {{2, 9, 5, 1, 7}},  // pieces crossing the header's end
  };
  const Bytes payload = pattern(16);
  for (const Case &c : cases) {
    Peer peer;
    peer.attach_library();
    peer.run([&](Peer &p) {
      Bytes all = header(0, 16) + payload;
      if (p.read(8).size() != 8) return;
      std::size_t at = 0;
      for (std::size_t n : c.pieces) {
        p.send(Bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n)));
        at += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
    std::uint8_t buf[16] = {};
    EXPECT_EQ(net_ctl_read(96, buf, 16), 16);
    EXPECT_EQ(Bytes(buf, buf + 16), payload);
  }
}

TEST(ControlWire, WriteReplyHeaderInPiecesGivesTheServersCode) {
  Peer peer;
  peer.attach_library();
  peer.run([](Peer &p) {
    if (p.read(8 + 3).size() != 11) return;
    Bytes r = header(0xFFFB0000u, 0);
    p.send(Bytes(r.begin(), r.begin() + 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.send(Bytes(r.begin() + 3, r.end()));
  });
  const std::uint8_t frame[3] = {8, 0x83, 0xC0};
  EXPECT_EQ(net_ctl_write(66, frame, 3), -5);
}

TEST(ControlWire, NegativeReplyLengthGivesUpTheConnection) {
  Peer peer;
  peer.attach_library();
  peer.send(header(0, -4) + Bytes{1, 2, 3, 4});
  std::uint8_t buf[8];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(net_ctl_read(96, buf, 4), -2);
  EXPECT_EQ(Bytes(buf, buf + 8), Bytes(8, 0xEE));
  EXPECT_EQ(kvda::net::tsock, kvda::platform::kNoSocket);
  EXPECT_TRUE(peer.library_closed());
  EXPECT_EQ(net_ctl_read(96, buf, 4), -1);
}

TEST(ControlWire, SendOnAConnectionThePeerClosedFailsWithoutASignal) {
  signal(SIGPIPE, SIG_DFL);  // a raised SIGPIPE would end this process
  Peer peer;
  peer.attach_library();
  peer.close_connection();
  // Wait until the library's end has seen the close, so the first send provokes the reset that
  // makes the next send fail with EPIPE.
  pollfd p{static_cast<int>(kvda::net::tsock), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  const Bytes data = pattern(65);
  EXPECT_EQ(net_ctl_write(66, data.data(), 65), -1);
  EXPECT_EQ(net_ctl_write(66, data.data(), 65), -1);
  std::uint8_t buf[4];
  EXPECT_EQ(net_ctl_read(66, buf, 4), -1);
}

// The rack connection's set-up against the scripted peer on addr:3666: the identification
// request's bytes, and a text sent without NUL and shorter than the buffer.
TEST(ControlWire, IdentificationRequestAndATextWithoutNul) {
  Peer peer;
  std::string ip;
  for (int attempt = 0; attempt < 10 && ip.empty(); ++attempt) {
    std::string candidate = kvda::sim::free_loopback_address();
    if (peer.listen_on(candidate, 3666)) ip = candidate;
  }
  ASSERT_FALSE(ip.empty());
  Bytes id_request;
  peer.run([&](Peer &p) {
    if (!p.accept_one(2000)) return;
    const std::string text = "RT_RACK_v3. abc";
    for (int i = 0; i < 4; ++i) {  // a port change may come first
      Bytes h = p.read(8);
      if (h.size() != 8) return;
      if (h[0] == 66 && h[2] == 0) {
        id_request = h;
        p.send(header(0, static_cast<std::int32_t>(text.size())) + Bytes(text.begin(), text.end()));
        return;
      }
      p.send(header(0, 0));
    }
  });
  std::vector<std::uint32_t> ring(1 << 12);
  int version = 0;
  char id[64];
  std::memset(id, 'Z', sizeof id);
  ASSERT_EQ(net_ctl_start(ring.data(), static_cast<int>(ring.size()), ip.c_str(), &version, id,
                          static_cast<int>(sizeof id)),
            0)
      << kvda_message;
  net_ctl_stop();
  peer.join();
  EXPECT_EQ(id_request, (Bytes{0x42, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}));
  EXPECT_STREQ(id, "RT_RACK_v3. abc");
  EXPECT_EQ(version, 3);
}

TEST(ControlWire, RequestWithoutAConnectionFailsAtTheSend) {
  ASSERT_EQ(kvda::net::tsock, kvda::platform::kNoSocket);
  std::uint8_t buf[4];
  EXPECT_EQ(net_ctl_read(66, buf, 4), -1);
  EXPECT_EQ(net_ctl_write(66, buf, 4), -1);
  EXPECT_EQ(net_ctl_write(0x20000 + 3700, nullptr, 0), -1);
}

}  // namespace
