// One served rack, several consumers at once: two `kvda record --from` (HDF5 and CSV, started
// at different times) and a `kvda monitor --once --json`. Every sample of both recordings is
// what the simulated rack sent, the frames both hold are equal sample for sample, the samples
// of packets the rack dropped are missing in both, and the monitor's figures fit the rack's
// signals. SIGTERM then ends the server with a last block, and the rack is left stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_client.h"
#include "rack_signals.h"
#include "sent_samples.h"
#include "serve_process.h"
#include "sim_fixture.h"

namespace kvda::servetest {
namespace {

using tooltest::RecordingFile;
using tooltest::TempDir;

struct Scenario {
  const char *name;
  std::string divisor;
  uint64_t drop_every;  // 0: the rack drops nothing
  bool raw;             // the server and the recorders keep converter codes
};

void PrintTo(const Scenario &s, std::ostream *os) {
  *os << s.name;
}

class ServeStream : public ::testing::TestWithParam<Scenario> {};

// The monitor's minimum, maximum, mean and RMS of the last second against the default rack's
// sines (slot 2's bridge rides on an offset of its own and is left out).
void expect_monitor_fits(const nlohmann::json &stream) {
  for (const nlohmann::json &slot : stream["slots"]) {
    const int s = slot["slot"];
    if (s == 2) continue;
    for (const nlohmann::json &ch : slot["channels"]) {
      const int c = ch["channel"];
      const tooltest::ExpectedSine e = tooltest::default_rack_signal(s, c);
      const std::string where = "slot " + std::to_string(s) + " channel " + std::to_string(c);
      ASSERT_GT(ch["samples"].get<double>(), 0) << where;
      EXPECT_NEAR(ch["max"].get<double>(), e.mean + e.amplitude, 0.02 * e.amplitude) << where;
      EXPECT_NEAR(ch["min"].get<double>(), e.mean - e.amplitude, 0.02 * e.amplitude) << where;
      // A second holds whole periods or half ones: the mean and RMS are those of the sine
      // within a tenth of its amplitude.
      EXPECT_NEAR(ch["mean"].get<double>(), e.mean, 0.1 * e.amplitude) << where;
      const double rms = std::sqrt(e.mean * e.mean + e.amplitude * e.amplitude / 2);
      EXPECT_NEAR(ch["rms"].get<double>(), rms, 0.1 * e.amplitude) << where;
    }
  }
}

TEST_P(ServeStream, RecordersAndAMonitorGetWhatTheRackSent) {
  const Scenario &sc = GetParam();
  sim::RackConfig cfg = sim::RackConfig::default_rack();
  if (sc.drop_every > 0) cfg.faults.drop.every_n = sc.drop_every;
  std::string address;
  auto rack = test::start_sim_rack(cfg, &address);
  ASSERT_TRUE(rack);
  std::vector<std::string> serve_args = {"--divisor", sc.divisor};
  if (sc.raw) serve_args.push_back("--raw");
#ifdef KVDA_TESTS_SANITIZED
  // An instrumented recorder on a small machine falls behind the stream for a while (seen:
  // three stretches of about 80 ms of blocks missed at the default queues); queues as long as
  // the whole run keep this test about what arrives, not about how fast a client keeps up.
  const std::vector<std::string> queues = {"--hwm", "100000"};
  serve_args.insert(serve_args.end(), queues.begin(), queues.end());
#endif
  ServeProcess serve(address, serve_args);
  ASSERT_TRUE(rack->wait_for([&] { return rack->counters().running; }, 10000));
  const SentSamples sent(*rack);

  TempDir dir;
  // Instrumented clients, server and simulator on a small machine can take seconds to join and
  // get their first message; there they wait longer before they count the server as gone.
#ifdef KVDA_TESTS_SANITIZED
  std::vector<std::string> common = {"--timeout", "10"};
  common.insert(common.end(), queues.begin(), queues.end());
#else
  const std::vector<std::string> common;
#endif
  std::vector<std::string> a_args = {"--seconds", "2"}, b_args = {"--seconds", "1"};
  std::vector<std::string> monitor_args = {"--once", "--json", "--seconds", "1"};
  for (std::vector<std::string> *args : {&a_args, &b_args, &monitor_args}) {
    args->insert(args->end(), common.begin(), common.end());
    if (sc.raw && args != &monitor_args) args->push_back("--raw");
  }
  Process a(record_from_argv(serve.publish(), dir.file("a.h5"), a_args));
  Process monitor(monitor_argv({serve.publish()}, monitor_args));
  // The second recorder joins once the first and the monitor have subscribed, and a moment
  // later, so that its recording begins later than the first's.
  const auto subscribers = [&] {
    const std::optional<nlohmann::json> j = request(serve.control(), {{"request", "status"}});
    return j && j->contains("subscribers") ? (*j)["subscribers"].get<int>() : -1;
  };
  ASSERT_TRUE(tooltest::wait_until(20, [&] { return subscribers() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Process b(record_from_argv(serve.publish(), dir.file("b.csv"), b_args));
  const ProcessResult ra = a.wait(60), rb = b.wait(60), rm = monitor.wait(60);
  ASSERT_EQ(ra.exit_code, 0) << ra.out << ra.err;
  ASSERT_EQ(rb.exit_code, 0) << rb.out << rb.err;
  ASSERT_EQ(rm.exit_code, 0) << rm.out << rm.err;

  const RecordedSpan sa = recorded_span(ra.out), sb = recorded_span(rb.out);
  EXPECT_EQ(sa.stream_id, serve.stream_id());
  EXPECT_EQ(sb.stream_id, serve.stream_id());
  EXPECT_EQ(sa.end_frame - sa.first_frame, 2 * 48000000 / std::stoull(sc.divisor));
  EXPECT_GT(sb.first_frame, sa.first_frame) << "the second recorder started later";
  const RecordingFile fa = tooltest::read_hdf5_recording(dir.file("a.h5"));
  const RecordingFile fb = tooltest::read_csv_recording(dir.file("b.csv"));
  EXPECT_EQ(fa.end, "complete");
  EXPECT_EQ(fb.end, "complete");
  // The blocks' host times give the recording its time base: the rack's rate on the server's
  // clock, which a simulator paced by that clock keeps. An instrumented simulator on a small
  // machine sends at what pace it can (seen: 55 % of nominal), and the fit tells that pace.
  EXPECT_EQ(fa.timebase.at("valid").number(), 1);
  EXPECT_GE(fa.timebase_rows, 15u);  // a look every tenth of a second
#ifndef KVDA_TESTS_SANITIZED
  EXPECT_NEAR(fa.timebase.at("rate_ppm").number(), 0, 2000);
#endif
  EXPECT_EQ(ra.out.find("time base: none"), std::string::npos) << ra.out;
  const auto dropped = [&](uint64_t k) {
    return sc.drop_every > 0 && (k + 1) % sc.drop_every == 0;
  };
  expect_sent(fa, fa, sc.raw, sent, sa.first_frame, dropped);
  expect_sent(fb, fa, sc.raw, sent, sb.first_frame, dropped);
  expect_same_frames(fa, sa.first_frame, fb, sb.first_frame, fa);
  for (const tooltest::RecordedMarker &m : fa.markers) {
    EXPECT_EQ(m.kind, "lost") << m.frame;
    EXPECT_TRUE(dropped((sa.first_frame + m.frame) / 64))
        << "a gap where the rack sent: " << m.frame;
    EXPECT_EQ(m.frames, 64u);
  }
  if (sc.drop_every > 0) {
    EXPECT_GT(fa.markers.size(), 10u);
  }

  const nlohmann::json j = nlohmann::json::parse(rm.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << rm.out;
  ASSERT_EQ(j["streams"].size(), 1u) << rm.out;
  const nlohmann::json &m = j["streams"][0];
  EXPECT_EQ(m["stream_id"], serve.stream_id());
  EXPECT_EQ(m["state"], "running");
  EXPECT_EQ(m["dropped_blocks"], 0);
  // The monitor's rate is measured over its last second of blocks. An instrumented simulator
  // on a small machine sends at what pace it can (seen: 44 % of nominal), which the first
  // recording's time base measured; an instrumented server publishes less evenly.
  const double nominal = m["frame_rate_hz"].get<double>();
#ifdef KVDA_TESTS_SANITIZED
  const double pace = nominal * (1 + fa.timebase.at("rate_ppm").number() * 1e-6);
  constexpr double kRateTolerance = 0.5;
#else
  const double pace = nominal;
  constexpr double kRateTolerance = 0.05;
#endif
  EXPECT_NEAR(m["frames_per_second"].get<double>(), pace, kRateTolerance * pace)
      << "nominal " << nominal;
  if (sc.drop_every == 0) {
    EXPECT_EQ(m["lost_packets"], 0);
    expect_monitor_fits(m);
  } else {
    EXPECT_GT(m["gap_frames"]["lost"].get<double>(), 0);
  }

  // The server lost nothing on its side but what the rack dropped.
  const std::optional<nlohmann::json> status = request(serve.control(), {{"request", "status"}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["gaps"]["overrun_frames"], 0);
  EXPECT_EQ((*status)["gaps"]["invalid_frames"], 0);
  if (sc.drop_every == 0) {
    EXPECT_EQ((*status)["gaps"]["lost_frames"], 0);
  }

  const ProcessResult end = serve.stop();
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(end.out.find("the rack is stopped"), std::string::npos) << end.out;
  EXPECT_FALSE(rack->counters().running);
}

INSTANTIATE_TEST_SUITE_P(Streams, ServeStream,
                         ::testing::Values(Scenario{"values", "480", 0, false},
                                           Scenario{"lost_packets", "240", 100, false},
                                           Scenario{"codes", "480", 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvda::servetest
