// How the extension module calls the library: one lock for every call (the library expects one
// application thread at a time, and Python threads run while the GIL is released), failures as
// LibraryError (raised in Python as kvda.Error), and Ctrl-C noticed while the library waits.
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace kvda::python {

namespace py = pybind11;

// A failure of the library or of the rack: `what()` says what failed, `message` is the library's
// own text (kvda_message) and `code` the negative result of the failing call, when it has one.
struct LibraryError : std::runtime_error {
  LibraryError(const std::string &what, std::string message = "",
               std::optional<int> code = std::nullopt)
      : std::runtime_error(what), message(std::move(message)), code(code) {}
  std::string message;
  std::optional<int> code;
};

// A failure of `what` with the library's current message and the call's result.
LibraryError library_failure(const std::string &what, std::optional<int> code = std::nullopt);

// The lock that every library call is made under. Take it only with the GIL released (see
// LibraryCall), since its holder may take the GIL to look at signals. It is recursive because a
// Python signal handler, run while a read waits, may itself call the rack.
std::recursive_mutex &library_mutex();

// Releases the GIL and takes the library's lock for the lifetime of the object.
class LibraryCall {
 public:
  LibraryCall() : lock_(library_mutex()) {}

 private:
  py::gil_scoped_release nogil_;  // released first, so that waiting for the lock lets Python run
  std::lock_guard<std::recursive_mutex> lock_;
};

// With the GIL released: takes the GIL for a moment and runs Python's signal handlers. Throws
// py::error_already_set when one raised (KeyboardInterrupt for Ctrl-C).
void check_signals();

// Text that may hold anything the rack sent, as a Python str (invalid UTF-8 replaced). GIL held.
py::str text(const std::string &s);

// Makes LibraryError raise kvda.Error in Python.
void register_errors();

}  // namespace kvda::python
