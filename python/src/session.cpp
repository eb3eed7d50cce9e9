// Opening and closing the library's connection to the rack, once per process at a time.
#include "session.h"

#include "kvda.h"
#include "kvda/rack_info.h"
#include "library.h"

namespace kvda::python {
namespace {

// Held by the open Session; the library has one connection per process.
bool session_open = false;

}  // namespace

void Connection::require_usable() const {
  if (lost) {
    throw LibraryError(
        "the rack cannot be used any more: a bridge balance that gave no result is still "
        "running inside the library");
  }
  if (!open) throw LibraryError("the rack is closed");
  if (balancing) throw LibraryError("the rack is busy with a bridge balance");
}

reader::Layout Connection::layout() const {
  try {
    return reader::library_layout(rack_version, static_cast<uint32_t>(ring_samples));
  } catch (const reader::Error &e) {
    throw LibraryError(e.what());
  }
}

Session::Session(const std::string &address, int ring_samples) {
  connection_ = std::make_shared<Connection>();
  Connection &c = *connection_;
  LibraryCall call;
  if (session_open) {
    throw LibraryError(
        "a Rack is already open in this process; the library has one connection per process, "
        "so close the other one first");
  }
  // A "raw:" service-mode init elsewhere in this process leaves the flag set for good; a plain
  // connection wants the version-3 receiver and the modules, so it is cleared first.
  kvda_service_mode = 0;
  c.ring = kvda_init(ring_samples, address.c_str());
  if (c.ring == nullptr) throw library_failure("cannot open the rack at " + address);
  session_open = true;
  c.open = true;
  c.address = address;
  c.ring_samples = ring_samples;
  c.inventory = reader::library_message();
  c.rack_version = reader::rack_version_of(reader::identification_of(c.inventory));
}

Session::~Session() {
  try {
    close();
  } catch (...) {  // nothing can be reported from a destructor
  }
}

void Session::close() {
  LibraryCall call;
  Connection &c = *connection_;
  if (!c.open) return;
  if (c.balancing) throw LibraryError("the rack is busy with a bridge balance");
  c.open = false;
  // A balance still inside the library keeps the connection: closing it under the balance's
  // feet would free the ring it reads.
  if (c.lost) return;
  kvda_close();
  c.ring = nullptr;
  session_open = false;
}

}  // namespace kvda::python
