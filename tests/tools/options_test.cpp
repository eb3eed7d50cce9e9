// The tool's own argument checks that need no rack: slot settings, the file format from the
// extension, the CSV file names, the ring length and the code-to-value conversion.
#include <gtest/gtest.h>

#include <cmath>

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
  for (const char *bad : {"3", "8=4", "-1=4", "3=0", "3=33", "3=x", "=4", "3=4=5", "3=+4"}) {
    EXPECT_THROW(parse_channel_count(bad), UsageError) << bad;
  }
}

TEST(Options, RangeChoices) {
  struct Case {
    const char *text;
    int slot, channel, range;
  };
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
  EXPECT_EQ(choose_format("run.csv", "hdf5"), Format::hdf5);
  EXPECT_THROW(choose_format("run.dat", ""), UsageError);
  EXPECT_THROW(choose_format("run", ""), UsageError);
  EXPECT_THROW(choose_format("run.h5", "xml"), UsageError);
}

TEST(Options, CsvFileNames) {
  EXPECT_EQ(csv_slot_file("/tmp/run.csv", 3), "/tmp/run-slot3.csv");
  EXPECT_EQ(csv_markers_file("/tmp/run.csv"), "/tmp/run-markers.csv");
  EXPECT_EQ(csv_slot_file("out", 0), "out-slot0.csv");
}

TEST(Options, RingLength) {
  EXPECT_EQ(checked_ring_samples(1 << 20), 1 << 20);
  EXPECT_EQ(checked_ring_samples(1 << 24), 1 << 24);
  for (long long bad : {0ll, 1ll << 19, (1ll << 20) + 1, 3ll << 20, 1ll << 31}) {
    EXPECT_THROW(checked_ring_samples(bad), UsageError) << bad;
  }
}

TEST(Options, CodesBecomeValuesWithTheCalibrationPair) {
  ChannelSetting ch;
  ch.scale = 20.48f / 65536;
  ch.offset = -10.24f;
  EXPECT_FLOAT_EQ(code_value(0, ch), -10.24f);
  EXPECT_FLOAT_EQ(code_value(32768, ch), 0.0f);
  EXPECT_TRUE(std::isnan(code_value(kMissingCode, ch)));
}

}  // namespace
}  // namespace kvda::tool
