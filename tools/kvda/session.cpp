// Opening and closing the rack connection for a command.
#include "session.h"

#include "errors.h"
#include "kvda.h"

namespace kvda::tool {

Session::Session(const std::string &address, int ring_samples, bool service)
    : address_(address), ring_samples_(ring_samples) {
  const std::string target = service ? "raw:" + address : address;
  ring_ = kvda_init(ring_samples, target.c_str());
  if (ring_ == nullptr) throw library_failure("cannot open the rack at " + address);
  inventory_ = library_message();
}

Session::~Session() {
  kvda_close();
}

RackInfo read_rack_info(const Session &session) {
  return reader::read_rack_info(session.address(), session.inventory());
}

int checked_ring_samples(long long samples) {
  if (samples < Session::kMinRing || samples > (1ll << 30) || (samples & (samples - 1)) != 0) {
    throw UsageError("--ring wants a power of two from 1048576 to 1073741824, not " +
                     std::to_string(samples));
  }
  return static_cast<int>(samples);
}

}  // namespace kvda::tool
