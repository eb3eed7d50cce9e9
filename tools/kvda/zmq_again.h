// ZeroMQ calls made again when a signal interrupted them. The tools catch Ctrl-C and SIGTERM to
// stop cleanly, and a signal that arrives during a ZeroMQ call makes it fail with EINTR having
// done nothing: that is no error, and the call is simply made again.
#pragma once

#include <cerrno>

#include <zmq.hpp>

namespace kvda::tool {

// f(), made again while it fails with EINTR (a few times at most: signals come one at a time,
// and a caller looks at its stop flag soon after).
template <class F>
auto again_on_eintr(F &&f) -> decltype(f()) {
  constexpr int kTries = 16;
  for (int i = 1;; ++i) {
    try {
      return f();
    } catch (const zmq::error_t &e) {
      if (e.num() != EINTR || i == kTries) throw;
    }
  }
}

}  // namespace kvda::tool
