// The ring buffer's one home: the base and mask that the receivers write with and autobalance
// reads with (handed over by net_ctl_start), and the storage that kvda_init allocates for it and
// kvda_close releases. Every index into the ring is ANDed with the mask.
#ifndef KVDA_RING_BUFFER_H
#define KVDA_RING_BUFFER_H

#include <cstdint>

namespace kvda::net {

// A ring as its users index it: `mask` is its length in entries minus 1.
struct RingView {
  std::uint32_t *base;  // null: no ring
  int mask;
};

namespace ring_detail {
extern RingView in_use;
}  // namespace ring_detail

// The ring the receivers fill: {null, 0} until a rack connection (or a test) hands one over.
inline RingView ring() {
  return ring_detail::in_use;
}
inline std::uint32_t *ring_base() {
  return ring_detail::in_use.base;
}
inline int ring_mask() {
  return ring_detail::in_use.mask;
}

// Hands `base`, `length` entries long (a power of two), to the receivers; a null base leaves
// them without a ring.
void set_ring(std::uint32_t *base, int length);

// The library's own ring storage, `words` 32-bit words, not cleared; null (and nothing changed)
// when it cannot be had. There is one at a time: release_ring frees it, and takes it from the
// receivers too when they still hold it. release_ring without storage does nothing.
std::uint32_t *allocate_ring(long words);
void release_ring();

}  // namespace kvda::net

#endif
