// Storage of the ring buffer's base, mask and allocation.
#include "network/ring_buffer.h"

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kvda::net {

namespace ring_detail {
RingView in_use = {nullptr, 0};
}  // namespace ring_detail

namespace {

std::uint32_t *owned = nullptr;  // what allocate_ring gave out, until release_ring

}  // namespace

void set_ring(std::uint32_t *base, int length) {
  ring_detail::in_use = RingView{base, base != nullptr ? length - 1 : 0};
}

std::uint32_t *allocate_ring(long words) {
  if (words < 0 || static_cast<unsigned long>(words) > SIZE_MAX / sizeof(std::uint32_t)) {
    return nullptr;
  }
  auto *storage = static_cast<std::uint32_t *>(
      platform::allocate_ring_memory(static_cast<std::size_t>(words) * sizeof(std::uint32_t)));
  if (storage == nullptr) return nullptr;
  // The receiver writes the whole ring on its first pass; its pages are mapped here, in
  // kvda_init, rather than fault by fault while datagrams wait.
  platform::prefault(storage, static_cast<std::size_t>(words) * sizeof(std::uint32_t));
  release_ring();
  owned = storage;
  return storage;
}

void release_ring() {
  if (owned == nullptr) return;
  if (ring_detail::in_use.base == owned) set_ring(nullptr, 0);
  platform::free_ring_memory(owned);
  owned = nullptr;
}

}  // namespace kvda::net
