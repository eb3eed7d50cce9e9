// The datagrams a benchmark sender sends, encoded once beforehand by the simulator's own stream
// encoders so that sending costs no encoding: version-3 packets whose sequence numbers the
// sender writes as it goes, or a whole frame-counter cycle of version-2 datagrams that may be
// sent round and round as one unbroken stream. All datagrams of a pool have the same size and
// lie back to back, so a run of them can go out as one segmented send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream_layout.h"

namespace kvda::bench {

class DatagramPool {
 public:
  explicit DatagramPool(const StreamLayout &layout);

  int version() const { return version_; }
  std::size_t count() const { return count_; }
  std::size_t datagram_size() const { return size_; }
  // Datagram i of the pool, followed by datagram i + 1 and so on to the end of the pool.
  std::uint8_t *data(std::size_t i) { return bytes_.data() + i * size_; }

  // Version 3: writes sequence number seq into datagram i (big-endian, bytes 0-7).
  void set_sequence(std::size_t i, std::uint64_t seq);

 private:
  int version_;
  std::size_t count_ = 0;
  std::size_t size_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kvda::bench
