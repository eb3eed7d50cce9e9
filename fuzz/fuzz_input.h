// Reading a fuzz input as a little program: bytes, big-endian 16-bit values and byte runs, each
// taken from the front. Reading past the end gives zeros, so every input is a valid program.
#ifndef KVDA_FUZZ_INPUT_H
#define KVDA_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

namespace kvda::fuzz {

class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : p_(data), left_(size) {}

  std::uint8_t u8() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  std::uint16_t u16() {
    const std::uint16_t hi = u8();
    return static_cast<std::uint16_t>(hi << 8 | u8());
  }
  // Up to n bytes from the front; *got says how many there were.
  const std::uint8_t *bytes(std::size_t n, std::size_t *got) {
    const std::uint8_t *start = p_;
    *got = n < left_ ? n : left_;
    p_ += *got;
    left_ -= *got;
    return start;
  }
  std::size_t left() const { return left_; }

 private:
  const std::uint8_t *p_;
  std::size_t left_;
};

}  // namespace kvda::fuzz

#endif
