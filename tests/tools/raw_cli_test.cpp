// `kvda raw` against a version-2 rack: the file holds the rack's word stream as it came, 16-bit
// little-endian words, from the first end-of-frame marker on: frames of a header (counter and
// channel), eight slot words and the marker 0xFFFF.
#include <gtest/gtest.h>

#include <cstring>

#include "racksim.h"

namespace kvda::tooltest {
namespace {

TEST(RawCli, TheWordStreamAsItCame) {
  RackSim sim({"--rack-version", "2"});
  TempDir dir;
  const std::string file = dir.file("raw.bin");
  const ProcessResult r = kvda({"raw", sim.address(), "-o", file, "--seconds", "0.5"});
  ASSERT_EQ(r.exit_code, 0) << r.err << sim.log();
  EXPECT_NE(r.out.find("Captured "), std::string::npos);
  const std::string bytes = read_text(file);
  ASSERT_EQ(bytes.size() % 2, 0u);
  std::vector<uint16_t> w(bytes.size() / 2);
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                 static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  }
  // 250000 frames/s of 10 words for at least the half second asked (an instrumented build's
  // capture may begin late in its window: there a fifth of it; every frame is checked below).
#ifdef KVDA_TESTS_SANITIZED
  ASSERT_GT(w.size(), 250000u * 10 / 2 / 5);
#else
  ASSERT_GT(w.size(), 250000u * 10 / 2 * 9 / 10);
#endif
  const size_t frames = w.size() / 10;
  for (size_t f = 0; f < frames; ++f) {
    ASSERT_EQ(w[10 * f], 0xFFFF) << "frame " << f;
    if (f == 0) continue;
    const unsigned counter = w[10 * f + 1] >> 5, before = w[10 * f - 9] >> 5;
#ifdef KVDA_TESTS_SANITIZED
    // An instrumented receiver may fall behind the rack and lose datagrams, which a raw capture
    // does not mark: its frames are checked up to the first such loss, of which there must be
    // many.
    if (counter != (before + 1) % 2039 && f > 10000) break;
#endif
    ASSERT_EQ(counter, (before + 1) % 2039) << "frame " << f;
    ASSERT_EQ(w[10 * f + 1] & 31u, ((w[10 * f - 9] & 31u) + 1) % 32) << "frame " << f;
    for (int s = 4; s < 8; ++s)
      ASSERT_EQ(w[10 * f + 2 + s], 0) << "empty slot " << s;
  }
}

}  // namespace
}  // namespace kvda::tooltest
