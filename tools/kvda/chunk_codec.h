// The bytes of one HDF5 chunk as the dataset's filter pipeline would leave them: one channel's
// samples over time as little-endian float32 values (or uint32 codes), then byte-shuffled and
// deflated into a zlib stream. HDF5's own shuffle and deflate filters read them back, so a file
// written chunk by chunk this way opens in any HDF5 reader without plugins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recording.h"

namespace kvda::tool {

// fast: shuffle and deflate level 1; small: shuffle and deflate level 9; none: stored as is.
enum class Compression { fast, small, none };
const char *compression_name(Compression c);
// Throws UsageError for anything but fast, small and none.
Compression parse_compression(const std::string &name);
// The deflate level of the dataset's filter; 0 for none.
int deflate_level(Compression c);

// `codes` of one channel; with `channel` null they stay codes, else they become the channel's
// values (NaN for a missing code).
std::vector<uint8_t> encode_chunk(const uint32_t *codes, size_t count,
                                  const ChannelSetting *channel, Compression compression);

}  // namespace kvda::tool
