// Address check of the exported rack-connection entry: dotted-decimal IPv4 texts only, the
// address handed back in network byte order, and no name ever resolved.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "kvda.h"

namespace {

TEST(NetCtlValidateIp, DottedDecimalGivesTheAddressInNetworkOrder) {
  struct Case {
    const char *text;
    std::uint8_t bytes[4];
  };
  const Case cases[] = {{"127.0.0.1", {127, 0, 0, 1}},
                        {"192.168.10.254", {192, 168, 10, 254}},
                        {"0.0.0.0", {0, 0, 0, 0}},
                        {"255.255.255.255", {255, 255, 255, 255}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(net_ctl_validate_ip(c.text, out), 1);
    EXPECT_EQ(std::memcmp(out, c.bytes, 4), 0);
  }
}

TEST(NetCtlValidateIp, AnythingElseIsRefusedAndLeavesTheOutputAlone) {
  const char *texts[] = {
      "localhost", "rack.example", "127.0.0.256", "256.0.0.1",  "1.2.3", "1.2.3.4.5",
      "",          " 127.0.0.1",   "127.0.0.1 ",  "0x7f.0.0.1", "::1",   nullptr};
  for (const char *text : texts) {
    SCOPED_TRACE(text ? text : "(null)");
    std::uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(net_ctl_validate_ip(text, out), 0);
    EXPECT_EQ(out[0], 0xAA);
  }
}

}  // namespace
