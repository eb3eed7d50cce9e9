// The ring's storage: every size the library asks for is usable end to end, and on Linux a ring
// of a huge page or more starts on a huge-page boundary, so that the advice to back it with huge
// pages covers all of it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "network/ring_buffer.h"
#include "platform/platform.h"

namespace {

namespace net = kvda::net;
namespace platform = kvda::platform;

constexpr std::size_t kHugePage = std::size_t{2} << 20;

TEST(RingMemory, EverySizeIsWritableToItsLastWordAndAlignedWhereHugePagesCanBackIt) {
  // Words: below a huge page, exactly one, several.
  for (const std::size_t words : {std::size_t{1024}, kHugePage / 4, 4 * kHugePage / 4}) {
    SCOPED_TRACE(words);
    auto *ring = static_cast<std::uint32_t *>(platform::allocate_ring_memory(words * 4));
    ASSERT_NE(ring, nullptr);
    ring[0] = 0x12345678u;
    ring[words - 1] = 0x9abcdef0u;
    EXPECT_EQ(ring[0], 0x12345678u);
    EXPECT_EQ(ring[words - 1], 0x9abcdef0u);
#if defined(__linux__)
    if (words * 4 >= kHugePage) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ring) % kHugePage, 0u);
    }
#endif
    platform::free_ring_memory(ring);
  }
}

TEST(RingMemory, TheLibrarysRingIsReleasedFromTheReceiversWithIt) {
  constexpr long kWords = 1L << 20;
  std::uint32_t *ring = net::allocate_ring(kWords);
  ASSERT_NE(ring, nullptr);
  ring[kWords - 1] = 1;
  net::set_ring(ring, static_cast<int>(kWords));
  EXPECT_EQ(net::ring_base(), ring);
  net::release_ring();
  EXPECT_EQ(net::ring_base(), nullptr);
  EXPECT_EQ(net::allocate_ring(-1), nullptr);
}

}  // namespace
