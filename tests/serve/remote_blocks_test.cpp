// The recorder gets codes back from served float32 values: for every code a converter can give,
// through calibration pairs like the modules' (volts, millivolts, offsets far from zero), the
// code found gives bit for bit the same value, so the file holds exactly what was sent; where
// every code has a value of its own (real modules' pairs), it is the very code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "remote_blocks.h"

namespace kvda::tool {
namespace {

TEST(RemoteBlocks, EveryCodeComesBackFromItsValue) {
  struct Pair {
    int bits;
    float scale, offset;
    bool distinct;  // every code has a value of its own
  };
  const Pair pairs[] = {{16, 20.48f / 65536, -10.24f, true},
                        {18, 20.48f / 262144 * 1.0003f, -10.2401f, true},
                        {16, 71.426392f / 65536 * 1.25f, -44.552200f, true},  // a bridge in mV
                        {16, 5.0f / 65536, -1.666f, true},
                        {18, 1e-6f, 1000.0f, false}};  // an offset far above the steps
  for (const Pair &p : pairs) {
    reader::ChannelSetting ch;
    ch.scale = p.scale;
    ch.offset = p.offset;
    for (uint32_t code = 0; code < (1u << p.bits); ++code) {
      const float v = reader::code_value(code, ch);
      uint32_t back = 0;
      ASSERT_TRUE(code_of_value(v, ch, &back)) << "code " << code << " scale " << p.scale;
      const float again = reader::code_value(back, ch);
      ASSERT_EQ(std::memcmp(&again, &v, sizeof v), 0) << "code " << code;
      if (p.distinct) {
        ASSERT_EQ(back, code);
      }
    }
  }
}

TEST(RemoteBlocks, NaNIsAMissingCodeAndOtherValuesAreRefused) {
  reader::ChannelSetting ch;
  ch.scale = 20.48f / 65536;
  ch.offset = -10.24f;
  uint32_t code = 0;
  ASSERT_TRUE(code_of_value(std::nanf(""), ch, &code));
  EXPECT_EQ(code, reader::kMissingCode);
  for (const float v : {INFINITY, -INFINITY, -20.0f, 1e30f, 0.1234567f}) {
    EXPECT_FALSE(code_of_value(v, ch, &code)) << v;
  }
}

}  // namespace
}  // namespace kvda::tool
