// Cost of decoding one version-3 packet of eight slots into the ring (process_packet with its
// publication, the zero packet of a lost one, and each frame decoder alone) against the floor
// of merely writing the same 2 KiB into the ring, all in the same run on the same 4 MiB ring;
// and the version-2 parser on a datagram of 32 whole frames, each published on its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "network/decode_v3.h"
#include "network/net_state.h"
#include "network/receiver_v2.h"
#include "network/receiver_v3.h"

namespace {

namespace net = kvda::net;

constexpr int kRingWords = 1 << 20;
constexpr int kPacketWords = 8 * 64;

struct Setup {
  std::vector<std::uint32_t> ring = std::vector<std::uint32_t>(kRingWords, 0);
  std::vector<std::uint8_t> body = std::vector<std::uint8_t>(net::kPacketBodyBytes);
  net::V3Table table{};
  int k = 0;

  // Eight slots with mixed widths and channel counts; the slots in `decimated` (a slot mask)
  // run at half rate; `level_period` > 0 toggles the external sync every that many frames.
  Setup(int decimated, int level_period) {
    kvda_slot_t recs[8] = {};
    const int channels[8] = {1, 2, 4, 8, 16, 32, 8, 4};
    for (int s = 0; s < 8; ++s) {
      recs[s].type = 10;
      recs[s].num_channels = static_cast<std::uint8_t>(channels[s]);
      recs[s].adc_bits = s % 3 == 0 ? 18 : 16;
      recs[s].flags = (decimated >> s & 1) != 0 ? 0x100 : 0;
    }
    k = net::build_table(table, 0xFF, recs);
    std::mt19937 rng(7);
    for (auto &b : body)
      b = static_cast<std::uint8_t>(rng());
    for (int f = 0; f < 64; ++f) {
      std::uint8_t &sync = body[static_cast<std::size_t>(2 * f * (k + 2) + 2 * k)];
      const bool high = level_period > 0 && (f / level_period) % 2 == 1;
      sync = static_cast<std::uint8_t>(high ? sync | 0x80 : sync & 0x7F);
    }
    net::set_ring(ring.data(), kRingWords);
    net::buffer_ptr = 0;
    net::ext_sync_state = 0;
  }
};

void BM_RingWriteBaseline(benchmark::State &state) {
  Setup s(0, 0);
  std::vector<std::uint32_t> words(kPacketWords, 0x12345678);
  std::uint32_t a = 0;
  for (auto _ : state) {
    std::memcpy(s.ring.data() + a, words.data(), kPacketWords * sizeof(std::uint32_t));
    a = (a + kPacketWords) & (kRingWords - 1);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingWriteBaseline);

void BM_ProcessPacketK8(benchmark::State &state) {
  Setup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    net::process_packet(s.body.data(), s.k, s.table);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
// Args: decimated slots (0x22: full-rate slots scattered among them; 0xf0: the full-rate slots
// are one run), external-sync period in frames (0: steady level).
BENCHMARK(BM_ProcessPacketK8)
    ->ArgNames({"decimated", "sync_period"})
    ->Args({0, 0})
    ->Args({0, 8})
    ->Args({0x22, 0})
    ->Args({0xF0, 0});

// The stand-in for a lost packet, against decoding an all-zero body (what it replaces).
void BM_LostPacketK8(benchmark::State &state) {
  Setup s(static_cast<int>(state.range(0)), 0);
  const std::vector<std::uint8_t> zero(net::kPacketBodyBytes, 0);
  const bool from_table = state.range(1) != 0;
  for (auto _ : state) {
    if (from_table) {
      net::process_zero_packet(s.table);
    } else {
      net::process_packet(zero.data(), s.k, s.table);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LostPacketK8)
    ->ArgNames({"decimated", "from_table"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({0x22, 0})
    ->Args({0x22, 1});

template <std::uint32_t *(*Decode)(const std::uint8_t *, int, const net::V3Table &, int *,
                                   std::uint32_t *)>
void BM_DecodeFramesK8(benchmark::State &state) {
  Setup s(0, 0);
  std::uint32_t a = 0;
  int level = 0;
  for (auto _ : state) {
    std::uint32_t *end = Decode(s.body.data(), s.k, s.table, &level, s.ring.data() + a);
    a = static_cast<std::uint32_t>(end - s.ring.data());
    if (a + net::kMaxPacketWords > kRingWords) a = 0;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_DecodeFramesK8, net::decode_frames_scalar)->Name("BM_DecodeFramesK8/scalar");
#if defined(__SSE2__)
BENCHMARK_TEMPLATE(BM_DecodeFramesK8, net::decode_frames_sse2)->Name("BM_DecodeFramesK8/sse2");
#endif
#if defined(KVDA_HAVE_AVX2_DECODER)
BENCHMARK_TEMPLATE(BM_DecodeFramesK8, net::decode_frames_avx2)->Name("BM_DecodeFramesK8/avx2");
#endif

// A version-2 datagram of 32 frames of eight slots (header, eight codes, end marker), counters
// 0 to 31, parsed as the datagram that follows frame 2038; 32 publications under the lock each.
void BM_ParseDatagramV2(benchmark::State &state) {
  Setup s(0, 0);
  for (int slot = 0; slot < 8; ++slot) {
    kvdcfg[slot] = kvda_slot_t{};
    kvdcfg[slot].type = 10;
    kvdcfg[slot].num_channels = 4;
  }
  std::vector<std::uint8_t> datagram;
  const auto put = [&datagram](std::uint16_t w) {
    datagram.push_back(static_cast<std::uint8_t>(w));
    datagram.push_back(static_cast<std::uint8_t>(w >> 8));
  };
  for (int f = 0; f < 32; ++f) {
    put(static_cast<std::uint16_t>(f << 5 | (f & 3)));
    for (int slot = 0; slot < 8; ++slot)
      put(static_cast<std::uint16_t>(0x1000 + 8 * f + slot));
    put(net::kEndMarker);
  }
  net::V2Stream st;
  net::v2_start(st, false);
  const std::uint8_t sync[4] = {0xFF, 0xFF, 0xFF, 0xFF};  // two end markers: in step
  net::handle_datagram_v2(st, sync, 4, 0);
  net::handle_datagram_v2(st, datagram.data(), static_cast<int>(datagram.size()), 0);
  for (auto _ : state) {
    st.chk_cnt = net::kMaxFrameCounter;
    net::handle_datagram_v2(st, datagram.data(), static_cast<int>(datagram.size()), 0);
    benchmark::ClobberMemory();
  }
  if (net::xs.out_of_order != 0 || net::xs.lost_packets != 0) state.SkipWithError("not in step");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseDatagramV2);

}  // namespace
