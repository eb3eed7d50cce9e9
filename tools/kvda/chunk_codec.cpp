// Chunk encoding with libdeflate, which makes the same zlib streams as zlib's own deflate at a
// few times its speed; one compressor per thread and level, made on first use.
#include "chunk_codec.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <string>

#include "errors.h"

namespace kvda::tool {
namespace {

struct FreeCompressor {
  void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

libdeflate_compressor *compressor(int level) {
  thread_local Compressor made[13];
  if (!made[level]) made[level].reset(libdeflate_alloc_compressor(level));
  if (!made[level]) throw Failure("cannot make a deflate compressor: out of memory");
  return made[level].get();
}

// Byte k of every 4-byte element goes to plane k: the planes of slowly changing samples hold
// long runs that deflate finds.
void shuffle4(const uint8_t *in, size_t count, uint8_t *out) {
  uint8_t *plane[4] = {out, out + count, out + 2 * count, out + 3 * count};
  for (size_t i = 0; i < count; ++i) {
    for (int k = 0; k < 4; ++k)
      plane[k][i] = in[4 * i + k];
  }
}

// The element bytes, little-endian as the dataset's file type is.
void element_bytes(const uint32_t *codes, size_t count, const ChannelSetting *channel,
                   uint8_t *out) {
  static_assert(sizeof(float) == 4);
  if (channel == nullptr) {
    std::memcpy(out, codes, count * 4);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const float v = code_value(codes[i], *channel);
    std::memcpy(out + 4 * i, &v, 4);
  }
}

}  // namespace

const char *compression_name(Compression c) {
  switch (c) {
    case Compression::fast:
      return "fast";
    case Compression::small:
      return "small";
    case Compression::none:
      return "none";
  }
  return "unknown";
}

Compression parse_compression(const std::string &name) {
  if (name.empty() || name == "fast") return Compression::fast;
  if (name == "small") return Compression::small;
  if (name == "none") return Compression::none;
  throw UsageError("--compression must be fast, small or none, not '" + name + "'");
}

int deflate_level(Compression c) {
  return c == Compression::fast ? 1 : c == Compression::small ? 9 : 0;
}

std::vector<uint8_t> encode_chunk(const uint32_t *codes, size_t count,
                                  const ChannelSetting *channel, Compression compression) {
  std::vector<uint8_t> plain(count * 4);
  element_bytes(codes, count, channel, plain.data());
  if (compression == Compression::none) return plain;
  std::vector<uint8_t> shuffled(plain.size());
  shuffle4(plain.data(), count, shuffled.data());
  libdeflate_compressor *c = compressor(deflate_level(compression));
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, shuffled.size()));
  const size_t n =
      libdeflate_zlib_compress(c, shuffled.data(), shuffled.size(), out.data(), out.size());
  if (n == 0) throw Failure("cannot compress a chunk");
  out.resize(n);
  return out;
}

}  // namespace kvda::tool
