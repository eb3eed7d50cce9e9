// The time base of a recording on loopback: the simulator paces its stream from the host's
// clock, so over ten seconds the fitted frame rate must come within a few ppm of the nominal
// rate; the file keeps the fit (with its residual) and its looks, and the summary reports them.
// The one long recording of the tool tests.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "racksim.h"
#include "recording_file.h"

namespace kvda::tooltest {
namespace {

TEST(RecordTimeBase, TheFittedRateIsTheNominalOneOverTenSeconds) {
  RackSim sim;
  TempDir dir;
  const std::string file = dir.file("ten.h5");
  const ProcessResult p =
      kvda({"record", sim.address(), "-o", file, "--seconds", "10", "--divisor", "480", "-q"}, 60);
  ASSERT_EQ(p.exit_code, 0) << p.err << p.out;
  const RecordingFile r = read_hdf5_recording(file);
  const Attributes &t = r.timebase;
  ASSERT_EQ(t.at("valid").number(), 1);
  EXPECT_EQ(t.at("nominal_rate_hz").number(), 100000);
  // An instrumented simulator on a busy machine falls behind the host's clock now and then, and
  // its stream is then slower than nominal: the fit tells the rate the frames really came at,
  // and its residual how unevenly they came (seen: 80 ms on two CPUs shared with other tests).
#ifdef KVDA_TESTS_SANITIZED
  constexpr double kPpm = 20000, kResidualS = 0.25;
#else
  constexpr double kPpm = 50, kResidualS = 1e-3;
#endif
  EXPECT_NEAR(t.at("rate_ppm").number(), 0, kPpm);
  EXPECT_NEAR(t.at("rate_hz").number(), 100000, 100000 * kPpm * 1e-6);
  const double residual = t.at("residual_s").number();
  EXPECT_GT(residual, 0);
  EXPECT_LT(residual, kResidualS);
  // A look per tenth of a second; the fit leaves out only the few that came far too late.
  EXPECT_NEAR(static_cast<double>(r.timebase_rows), 100, 3);
  EXPECT_GE(t.at("points").number(), 0.8 * static_cast<double>(r.timebase_rows));
  // The start time is frame 0's on the fit.
  const double utc_s = t.at("utc_s").number();
  const std::string start = r.attributes.at("start_time_utc").text;
  char second[32];
  const std::time_t whole = static_cast<std::time_t>(utc_s);
  std::strftime(second, sizeof second, "%Y-%m-%dT%H:%M:%S.", std::gmtime(&whole));
  const long ms = std::lround((utc_s - static_cast<double>(whole)) * 1000);
  if (ms >= 0 && ms < 1000) {
    const std::string digits = std::to_string(1000 + ms).substr(1);
    EXPECT_EQ(start, std::string(second) + digits + "Z");
  }
  char ppm[32];
  std::snprintf(ppm, sizeof ppm, "%+.1f ppm", t.at("rate_ppm").number());
  EXPECT_NE(p.out.find(std::string("time base: ")), std::string::npos) << p.out;
  EXPECT_NE(p.out.find(ppm), std::string::npos) << p.out;
  std::fprintf(stderr, "fitted rate %.3f frames/s, %s, residual %.1f us\n",
               t.at("rate_hz").number(), ppm, residual * 1e6);
}

}  // namespace
}  // namespace kvda::tooltest
