// Bounded polling for tests: asks a condition every 10 ms, a given number of times at most.
#pragma once

#include <chrono>
#include <thread>

namespace kvda::test {

template <typename Pred>
bool poll_until(Pred pred, int polls) {
  for (int i = 0; i < polls; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace kvda::test
