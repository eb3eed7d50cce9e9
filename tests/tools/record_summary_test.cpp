// The summary kvda record prints, for a table of outcomes: any data lost (a gap of unknown
// length included) is said so and never "no data lost", the time base after a gap of unknown
// length is called uncertain, and no count is printed wrapped around.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "record_summary.h"

namespace kvda::tooltest {
namespace {

using tool::MarkerKind;
using tool::Outcome;

std::string summary(const Outcome &o) {
  tool::RecordingInfo info;
  info.frame_rate = 1e6;
  info.divisor = 48;
  std::FILE *f = std::tmpfile();
  if (f == nullptr) return "";
  tool::print_summary(f, info, o, "run.h5", "HDF5");
  std::string text(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  return text;
}

TEST(RecordSummary, SaysWhatWasLostAndNeverThatNothingWas) {
  struct Case {
    const char *what;
    MarkerKind kind;  // the gap the outcome holds
    uint64_t frames;
    uint64_t dropped;  // frames of the overrun that the recorder dropped
    const char *says;
  };
  const Case cases[] = {
      {"lost", MarkerKind::lost, 64, 0, "64 frames lost on the network"},
      {"overrun", MarkerKind::overrun, 640, 0, "640 frames overwritten in the ring"},
      {"dropped", MarkerKind::overrun, 4096, 4096, "4096 frames dropped because the file"},
      {"more dropped than overwritten", MarkerKind::overrun, 10, 4096, "0 frames overwritten"},
      {"invalid", MarkerKind::invalid, 128, 0, "128 frames undecodable"},
      {"unknown", MarkerKind::lost_unknown, 0, 0,
       "1 gap of unknown length (frames lost in a number that no count tells, markers "
       "lost_unknown, their lost frames as many as host time says): the time base after it is "
       "uncertain"},
  };
  for (const Case &c : cases) {
    Outcome o;
    o.frames = 100000;
    o.gaps.add(c.kind, c.frames);
    o.dropped_frames = c.dropped;
    const std::string text = summary(o);
    EXPECT_NE(text.find("DATA LOST"), std::string::npos) << c.what << "\n" << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(text.find("no data lost"), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(text.find("1844674407"), std::string::npos) << c.what << "\n" << text;
  }
  Outcome clean;
  clean.frames = 100000;
  EXPECT_NE(summary(clean).find("no data lost"), std::string::npos);
}

TEST(RecordSummary, SeveralGapsOfUnknownLengthAreCounted) {
  Outcome o;
  o.gaps.add(MarkerKind::lost_unknown, 0);
  o.gaps.add(MarkerKind::lost_unknown, 0);
  o.gaps.add(MarkerKind::lost, 3);
  const std::string text = summary(o);
  EXPECT_NE(text.find("3 frames lost on the network"), std::string::npos) << text;
  EXPECT_NE(text.find("2 gaps of unknown length"), std::string::npos) << text;
  EXPECT_NE(text.find("the time base after each is uncertain"), std::string::npos) << text;
}

}  // namespace
}  // namespace kvda::tooltest
