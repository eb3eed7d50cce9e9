// The receivers the benchmark holds side by side on the same datagrams: the library's own
// receiver thread decoding into a ring, and bare loops that decode nothing (plain recv, and
// recvmmsg batches, recvmmsg batches with the library's pause between receives), the ceiling of
// what one thread can take off a socket, and the last of them also copying every datagram into
// a ring (the floor of any receiver that fills one). Every socket is set up as the library sets
// up its stream socket: 1 MiB receive buffer, 10 ms receive time-out; every ring is allocated as
// the library allocates its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvda.h"
#include "stream_layout.h"
#include "thread_util.h"

namespace kvda::bench {

// What a receiver has taken in so far.
struct ReceiverCount {
  std::uint64_t datagrams = 0;  // stream datagrams received and (library) decoded
  kvda_stats_t stats{};         // library only: its published statistics
};

class Receiver {
 public:
  virtual ~Receiver() = default;
  // Opens the socket and starts the receiving thread; false with a reason in *error.
  virtual bool start(const StreamLayout &layout, std::string *error) = 0;
  virtual std::uint16_t port() const = 0;
  virtual ReceiverCount count() const = 0;
  // CPU time the receiving thread has used, in seconds.
  virtual double cpu_seconds() const = 0;
  // The receiving thread (a pthread_t), while it runs.
  virtual std::uintptr_t thread() const = 0;
  // Ends the thread and closes the socket.
  virtual void stop() = 0;
  virtual const char *name() const = 0;
  virtual bool has_stats() const = 0;
};

// The library's receiver accepts datagrams from rack_ip only, as it does from the rack.
std::unique_ptr<Receiver> make_library_receiver(int ring_words, const std::string &rack_ip);
// "bare": recv; "mmsg": recvmmsg batches; "wait": recvmmsg batches with the library's pause
// after a batch that found the socket drained (the fair ceiling at a paced rate); "copy": the
// wait loop writing every datagram's 16-bit words as 32-bit words into a ring of ring_words.
std::unique_ptr<Receiver> make_bare_receiver(const std::string &kind, int ring_words);

// A UDP socket bound to an ephemeral port of every local address with the library's receive
// time-out and receive buffer; -1 with a reason in *error.
int open_stream_socket(std::uint16_t *port, std::string *error);

}  // namespace kvda::bench
