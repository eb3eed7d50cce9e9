// The frame decoders against a literal model of the word rules, on random packets and random
// decode tables: the portable decoder always, the SSE2 and AVX2 ones where the build (and, for
// AVX2, the CPU) has them. Word for word, with the external-sync state, and nothing written
// past the returned end.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "network/decode_v3.h"
#include "unit/v3_test_packets.h"

namespace {

namespace net = kvda::net;
using kvda::test::v3::record;

constexpr std::uint32_t kCanary = 0xC0FFEE11u;

std::uint32_t word16(const std::uint8_t *p, int index) {
  return static_cast<std::uint32_t>(p[2 * index]) << 8 | p[2 * index + 1];
}

// The rules as written: slots in ascending order, a sample word for each active one, the
// extension value from the two words after the K sample words.
std::vector<std::uint32_t> model(const std::uint8_t *body, int k, const kvda_slot_t recs[8],
                                 std::uint16_t mask, int *state) {
  std::vector<std::uint32_t> out;
  for (int f = 0; f < 64; ++f) {
    const std::uint8_t *fr = body + 2 * f * (k + 2);
    const std::uint32_t x = word16(fr, k) | word16(fr, k + 1) << 16;
    const int level = static_cast<int>(x & 0x8000);
    if (level != *state) {
      if (*state >= 0) {
        out.push_back(0xFFFFFFFFu);
        out.push_back(level != 0 ? 0x20000u : 0x10000u);
      }
      *state = level;
    }
    int j = 0;
    for (int s = 0; s < 8; ++s) {
      if ((mask >> s & 1) == 0 || recs[s].type == 0) continue;
      const std::uint32_t v = word16(fr, j++);
      const bool dec = (recs[s].flags & 0x100) != 0;
      if (dec && f % 2 == 1) continue;
      const std::uint32_t c = static_cast<std::uint32_t>(dec ? f / 2 : f);
      const std::uint32_t code18 = v << 2 | (x >> (4 * s) & 7);
      const std::uint32_t code = recs[s].adc_bits == 18 ? code18 : code18 >> 2;
      out.push_back(static_cast<std::uint32_t>(s) << 29 | (c & (recs[s].num_channels - 1u)) << 24 |
                    code);
    }
  }
  return out;
}

using DecodeFn = std::uint32_t *(*)(const std::uint8_t *, int, const net::V3Table &, int *,
                                    std::uint32_t *);

struct Path {
  const char *name;
  DecodeFn fn;
};
void PrintTo(const Path &p, std::ostream *os) {
  *os << p.name;
}

class DecoderPaths : public ::testing::TestWithParam<Path> {};

TEST_P(DecoderPaths, MatchTheWordRulesOnRandomPackets) {
#if defined(KVDA_HAVE_AVX2_DECODER)
  if (GetParam().fn == &net::decode_frames_avx2 && !net::cpu_has_avx2()) {
    GTEST_SKIP() << "this CPU has no AVX2";
  }
#endif
  std::mt19937 rng(20240611);
  const int channels[] = {1, 2, 4, 8, 16, 32};
  const int states[] = {-1, 0, 0x8000};
  for (int iter = 0; iter < 3000; ++iter) {
    kvda_slot_t recs[8];
    for (int s = 0; s < 8; ++s) {
      const int type = rng() % 8 == 0 ? 0 : 10;
      recs[s] = record(type, channels[rng() % 6], rng() % 2 == 0 ? 18 : 16, rng() % 4 == 0);
    }
    // Mostly wide masks, where the fast path matters, but every width.
    const std::uint16_t mask =
        static_cast<std::uint16_t>(iter % 3 == 0 ? rng() & 0xFF : 0xFF & ~(1u << (rng() % 10)));
    net::V3Table table{};
    const int k = net::build_table(table, mask, recs);

    std::vector<std::uint8_t> body(net::kPacketBodyBytes);
    for (auto &b : body) {
      b = static_cast<std::uint8_t>(rng());
    }
    // External sync: steady in some packets, changing now and then in others, random in the rest.
    const int style = iter % 4;
    bool high = rng() % 2 == 0;
    for (int f = 0; f < 64; ++f) {
      if (style == 1 && rng() % 16 == 0) high = !high;
      if (style == 2) high = rng() % 2 == 0;
      std::uint8_t &sync_byte = body[static_cast<std::size_t>(2 * f * (k + 2) + 2 * k)];
      if (style != 3) {
        sync_byte = static_cast<std::uint8_t>(high ? sync_byte | 0x80 : sync_byte & 0x7F);
      }
    }

    const int state0 = states[rng() % 3];
    int want_state = state0;
    const std::vector<std::uint32_t> want = model(body.data(), k, recs, mask, &want_state);

    std::vector<std::uint32_t> out(net::kMaxPacketWords + 16, kCanary);
    int state = state0;
    std::uint32_t *end = GetParam().fn(body.data(), k, table, &state, out.data());
    const std::size_t n = static_cast<std::size_t>(end - out.data());
    ASSERT_EQ(n, want.size()) << "iteration " << iter << " mask " << mask;
    ASSERT_EQ(std::vector<std::uint32_t>(out.begin(), out.begin() + static_cast<long>(n)), want)
        << "iteration " << iter << " mask " << mask;
    ASSERT_EQ(state, want_state) << "iteration " << iter;
    for (std::size_t i = n; i < out.size(); ++i) {
      ASSERT_EQ(out[i], kCanary) << "past the end";
    }
  }
}

const Path kPaths[] = {
    {"scalar", &net::decode_frames_scalar},
#if defined(__SSE2__)
    {"sse2", &net::decode_frames_sse2},
#endif
#if defined(KVDA_HAVE_AVX2_DECODER)
    {"avx2", &net::decode_frames_avx2},
#endif
};

INSTANTIATE_TEST_SUITE_P(Decode, DecoderPaths, ::testing::ValuesIn(kPaths),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
