// How a served stream ends, and that every subscriber hears of it: SIGINT or SIGTERM stops
// acquisition and sends a last block with the run's last frames (the rack is left stopped);
// another client taking the rack makes the losing side say so and ends the first server's
// subscribers; a killed server is noticed by its subscribers within their time-out.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "racksim.h"
#include "sent_samples.h"
#include "serve_process.h"
#include "served_rack.h"

namespace kvda::servetest {
namespace {

using tooltest::RecordingFile;
using tooltest::TempDir;

uint64_t frames_of_ended_run(const std::string &serve_err) {
  const size_t at = serve_err.find("ended after ");
  return at == std::string::npos ? 0 : std::stoull(serve_err.substr(at + 12));
}

class ServeEnding : public ServedRack {
 protected:
  TempDir dir_;
};

TEST_F(ServeEnding, ASignalEndsTheRunWithALastBlockAndLeavesTheRackStopped) {
  for (const int sig : {SIGINT, SIGTERM}) {
    ServeProcess serve(address_, {"--divisor", "480"});
    ASSERT_TRUE(rack_->wait_for([&] { return rack_->counters().running; }, 10000));
    const SentSamples sent(*rack_);
    const std::string file = dir_.file("run" + std::to_string(sig) + ".h5");
    Process rec(record_from_argv(serve.publish(), file, {"--seconds", "60"}));
    Process monitor(monitor_argv({serve.publish()}, {"--once", "--json", "--seconds", "60"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    serve.process().send(sig);
    const ProcessResult s = serve.process().wait(20);
    EXPECT_EQ(s.exit_code, 0) << s.err;
    EXPECT_TRUE(contains(s.out, "the rack is stopped")) << s.out;
    EXPECT_TRUE(contains(s.err, "the server was told to end (signal " + std::to_string(sig) + ")"))
        << s.err;
    EXPECT_FALSE(rack_->counters().running);

    const ProcessResult r = rec.wait(20), m = monitor.wait(20);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(contains(r.err, "the stream ended after")) << r.err;
    EXPECT_TRUE(contains(r.err, "the server shut down")) << r.err;
    // The recording holds the run up to its very last frame, as the rack sent it.
    const RecordedSpan span = recorded_span(r.out);
    EXPECT_EQ(span.end_frame, frames_of_ended_run(s.err)) << r.out << s.err;
    const RecordingFile f = tooltest::read_hdf5_recording(file);
    EXPECT_EQ(f.end, "failed");
    expect_sent(f, f, false, sent, span.first_frame, [](uint64_t) { return false; });
    const nlohmann::json stream = monitored_stream(m);
    EXPECT_EQ(stream.value("ended", false), true) << m.out;
    EXPECT_TRUE(contains(stream.value("end", std::string()), "the server shut down")) << m.out;
  }
}

TEST_F(ServeEnding, ASecondServerTakesTheRackAndTheFirstSaysSo) {
  ServeProcess first(address_, {"--divisor", "480"});
  Process rec(record_from_argv(first.publish(), dir_.file("first.h5"), {"--seconds", "60"}));
  Process monitor(monitor_argv({first.publish()}, {"--once", "--json", "--seconds", "60"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  ServeProcess second(address_, {"--divisor", "480"});
  const ProcessResult lost = first.process().wait(30);
  EXPECT_EQ(lost.exit_code, 1) << lost.err;
  EXPECT_TRUE(contains(lost.err, "kvda serve: lost the rack at " + address_)) << lost.err;
  EXPECT_TRUE(contains(lost.err, "Another client")) << lost.err;
  const ProcessResult r = rec.wait(20), m = monitor.wait(20);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(contains(r.err, "the server lost the rack")) << r.err;
  EXPECT_EQ(tooltest::read_hdf5_recording(dir_.file("first.h5")).end, "failed");
  EXPECT_TRUE(contains(monitored_stream(m).value("end", std::string()), "the server lost the rack"))
      << m.out;

  // The newcomer serves the rack.
  const ProcessResult again = tooltest::run(
      record_from_argv(second.publish(), dir_.file("second.h5"), {"--seconds", "1"}), 30);
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(second.stop().exit_code, 0);
}

// `kvda info` on a served rack: either it takes the rack (and the server says it lost it), or
// it refuses to take a rack that streams; whichever side loses says so.
TEST_F(ServeEnding, KvdaInfoOnAServedRack) {
  ServeProcess serve(address_, {"--divisor", "480"});
  Process rec(record_from_argv(serve.publish(), dir_.file("run.h5"), {"--seconds", "4"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const ProcessResult info = tooltest::kvda({"info", address_}, 30);
  const ProcessResult r = rec.wait(30);
  if (info.exit_code == 0) {
    const ProcessResult lost = serve.process().wait(30);
    EXPECT_EQ(lost.exit_code, 1) << lost.err;
    EXPECT_TRUE(contains(lost.err, "lost the rack at " + address_)) << lost.err;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "the server lost the rack")) << r.err;
  } else {
    EXPECT_FALSE(info.err.empty()) << "kvda info refused without a word";
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(serve.stop().exit_code, 0);
  }
}

TEST_F(ServeEnding, AKilledServerIsNoticedByEverySubscriber) {
  ServeProcess serve(address_, {"--divisor", "480"});
  const std::vector<std::string> timeout = {"--timeout", "2"};
  std::vector<std::string> rec_args = {"--seconds", "60"},
                           mon_args = {"--once", "--json", "--seconds", "60"};
  rec_args.insert(rec_args.end(), timeout.begin(), timeout.end());
  mon_args.insert(mon_args.end(), timeout.begin(), timeout.end());
  Process rec(record_from_argv(serve.publish(), dir_.file("run.csv"), rec_args));
  Process monitor(monitor_argv({serve.publish()}, mon_args));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  serve.process().send(SIGKILL);
  // Both end on their own, long before the minute they were asked for.
  const ProcessResult r = rec.wait(20), m = monitor.wait(20);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(m.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(contains(r.err, "no message from " + serve.publish() + " for")) << r.err;
  EXPECT_TRUE(contains(r.err, "the server is gone")) << r.err;
  EXPECT_EQ(tooltest::read_csv_recording(dir_.file("run.csv")).end, "failed");
  EXPECT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(monitored_stream(m).value("silent", false), true) << m.out;
}

}  // namespace
}  // namespace kvda::servetest
