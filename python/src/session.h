// The one connection to the rack that a process may have: kvda_init on opening, kvda_close on
// closing, and the state that streams and reads share with it. Every member is used with the
// library's lock held (LibraryCall).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kvda/reader.h"

namespace kvda::python {

struct Connection {
  std::string address;
  int ring_samples = 0;
  uint32_t *ring = nullptr;
  std::string inventory;  // what kvda_init left in kvda_message
  int rack_version = 0;
  bool open = false;
  bool acquiring = false;  // a stream or a read has acquisition
  bool balancing = false;  // a bridge balance runs (on a thread of its own)
  bool lost = false;       // a bridge balance that never ended is still inside the library

  // Throws LibraryError unless the connection can be used for a library call.
  void require_usable() const;
  // The reader's layout of the occupied slots with the current settings.
  reader::Layout layout() const;
};

class Session {
 public:
  // Opens the rack; throws LibraryError (also when another Session is open in the process).
  Session(const std::string &address, int ring_samples);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Stops acquisition and closes the library; a second call does nothing.
  void close();
  const std::shared_ptr<Connection> &connection() const { return connection_; }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace kvda::python
