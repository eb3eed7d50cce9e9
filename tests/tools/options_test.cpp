// The tool's own argument checks that need no rack: slot settings, the file format from the
// extension, the CSV file names, the ring length, addresses and host names, the words nearest
// to a mistyped one, the ranges of numbers, units and the code-to-value conversion.
#include <gtest/gtest.h>

#include <cmath>

#include "address.h"
#include "arguments.h"
#include "errors.h"
#include "session.h"
#include "slot_settings.h"
#include "writer.h"

namespace kvda::tool {
namespace {

TEST(Options, ChannelCounts) {
  const ChannelCount c = parse_channel_count("3=16");
  EXPECT_EQ(c.slot, 3);
  EXPECT_EQ(c.channels, 16);
  // Slots run from 0 to 7 and counts from 1 to 32, so "8=4", "3=0" and "3=33" lie just outside.
  // "3=+4" shows that a sign is refused even where the number would fit.
  for (const char *bad : {"3", "8=4", "-1=4", "3=0", "3=33", "3=x", "=4", "3=4=5", "3=+4"}) {
    EXPECT_THROW(parse_channel_count(bad), UsageError) << bad;
  }
}

TEST(Options, RangeChoices) {
  struct Case {
    const char *text;
    int slot, channel, range;
  };
  // Without a channel the choice is for the whole slot, reported as channel -1.
  for (const Case c : {Case{"2=1", 2, -1, 1}, Case{"0:15=3", 0, 15, 3}, Case{"7:0=0", 7, 0, 0}}) {
    const RangeChoice r = parse_range_choice(c.text);
    EXPECT_EQ(r.slot, c.slot) << c.text;
    EXPECT_EQ(r.channel, c.channel) << c.text;
    EXPECT_EQ(r.range, c.range) << c.text;
  }
  for (const char *bad : {"2", "2:=1", "2:32=1", "9=1", "2=256", "2=-1", "2:a=1", "a=1", "2=1.5"}) {
    EXPECT_THROW(parse_range_choice(bad), UsageError) << bad;
  }
}

TEST(Options, FormatFromTheExtensionOrTheOption) {
  EXPECT_EQ(choose_format("run.h5", ""), Format::hdf5);
  EXPECT_EQ(choose_format("run.HDF5", ""), Format::hdf5);
  EXPECT_EQ(choose_format("/tmp/run.csv", ""), Format::csv);
  EXPECT_EQ(choose_format("run.dat", "csv"), Format::csv);
  // The option wins over the extension, but an unknown format is refused even when the extension
  // is a known one.
  EXPECT_EQ(choose_format("run.csv", "hdf5"), Format::hdf5);
  EXPECT_THROW(choose_format("run.dat", ""), UsageError);
  EXPECT_THROW(choose_format("run", ""), UsageError);
  EXPECT_THROW(choose_format("run.h5", "xml"), UsageError);
}

TEST(Options, CsvFileNames) {
  EXPECT_EQ(csv_slot_file("/tmp/run.csv", 3), "/tmp/run-slot3.csv");
  EXPECT_EQ(csv_markers_file("/tmp/run.csv"), "/tmp/run-markers.csv");
  EXPECT_EQ(csv_timebase_file("/tmp/run.csv"), "/tmp/run-timebase.csv");
  // The suffix goes in front of ".csv"; a name without that extension gets it added after the
  // suffix.
  EXPECT_EQ(csv_slot_file("out", 0), "out-slot0.csv");
}

TEST(Options, RingLength) {
  EXPECT_EQ(checked_ring_samples(1 << 20), 1 << 20);
  EXPECT_EQ(checked_ring_samples(1 << 24), 1 << 24);
  // The length must be a power of two and at least 2^20: 3 << 20 is a multiple of 2^20 but no
  // power of two. The ll suffix does the shifts in 64 bits, as 1 << 31 does not fit a positive
  // int.
  for (long long bad : {0ll, 1ll << 19, (1ll << 20) + 1, 3ll << 20, 1ll << 31}) {
    EXPECT_THROW(checked_ring_samples(bad), UsageError) << bad;
  }
}

TEST(Options, AddressesAndHostNames) {
  for (const char *good : {"10.0.0.1", "127.0.0.1", "rack-1.lab", "localhost", "r2"}) {
    EXPECT_EQ(address_problem(good), "") << good;
  }
  // Text made of numbers and dots has to be a full IPv4 address; "1.2.3" is not taken for a host
  // name.
  for (const char *bad : {"1.2.3", "300.1.2.3", "1.2.3.4.5", "", "a b", "-x", "rack_1", "::1"}) {
    EXPECT_NE(address_problem(bad), "") << bad;
  }
  EXPECT_EQ(resolve_ipv4("127.0.0.5"), "127.0.0.5");
  EXPECT_EQ(resolve_ipv4("localhost"), "127.0.0.1");
  // The .invalid domain is reserved and never resolves, so the lookup must fail.
  EXPECT_THROW(resolve_ipv4("no-such-rack.invalid"), Failure);
}

TEST(Options, TheNearestKnownWord) {
  const std::vector<std::string> commands = {"info", "record", "balance", "raw"};
  EXPECT_EQ(nearest("inof", commands), "info");
  EXPECT_EQ(nearest("recrod", commands), "record");
  EXPECT_EQ(nearest("bal", commands), "balance");  // the start of one
  // With no word close enough the answer is empty, not the least bad match.
  EXPECT_EQ(nearest("xyzzy", commands), "");
  const std::vector<std::string> options = {"--seconds", "--frames", "--sync-every"};
  EXPECT_EQ(nearest("--second", options), "--seconds");
  EXPECT_EQ(nearest("--frame", options), "--frames");
  EXPECT_EQ(nearest("--bogus", options), "");
}

TEST(Options, NumbersInTheirRanges) {
  struct Case {
    CLI::Validator check;
    std::vector<std::string> good, bad;
  };
  // 31536000 s is 365 days, and 31536000000000 frames is the same time at 1000000 frames/s.
  // Seconds may be written as "1e3", frames only in plain digits. Divisors are held to 1 to 65535
  // here, wider than the 16383 a rack may report as its limit.
  const std::vector<Case> cases = {
      {seconds_check(),
       {"1", "0.001", "31536000", "1e3"},
       {"0", "-1", "nan", "inf", "1e13", "x", ""}},
      {seconds_check(3600), {"120", "3600"}, {"3601"}},
      {frames_check(), {"1", "31536000000000"}, {"0", "31536000000001", "-5", "2.5", "1e6", ""}},
      {divisor_check(), {"1", "48", "16383", "65535"}, {"0", "65536", "-48", "4.5"}},
  };
  for (const Case &c : cases) {
    // Copied because a CLI11 validator may change the string it is given, and c is const.
    for (std::string g : c.good)
      EXPECT_EQ(c.check(g), "") << g;
    for (std::string b : c.bad)
      EXPECT_NE(c.check(b), "") << b;
  }
}

TEST(Options, CodesBecomeValuesWithTheCalibrationPair) {
  ChannelSetting ch;
  ch.scale = 20.48f / 65536;
  ch.offset = -10.24f;
  EXPECT_FLOAT_EQ(code_value(0, ch), -10.24f);
  // 32768 x 20.48 / 65536 - 10.24 = 0. Dividing by a power of two is exact, so the sum is exactly
  // zero, as a comparison within a few ULPs of zero needs.
  EXPECT_FLOAT_EQ(code_value(32768, ch), 0.0f);
  // NaN is unequal even to itself, so only isnan can test for it.
  EXPECT_TRUE(std::isnan(code_value(kMissingCode, ch)));
}

}  // namespace
}  // namespace kvda::tool
