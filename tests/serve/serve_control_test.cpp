// The control socket: describe, status, stop, configure (refused while running, with the
// library's word for it), start again with the new settings, which the rack then streams; and
// hostile requests, each of which gets an error reply (or, past the size limit, loses its
// connection) while the server and its stream carry on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "control_client.h"
#include "sent_samples.h"
#include "serve_process.h"
#include "served_rack.h"

namespace kvda::servetest {
namespace {

using nlohmann::json;
using tooltest::TempDir;

json ask(const std::string &endpoint, const json &request) {
  const std::optional<json> reply = servetest::request(endpoint, request);
  EXPECT_TRUE(reply) << "no reply to " << request.dump();
  return reply.value_or(json::object());
}

using ServeControl = ServedRack;

TEST_F(ServeControl, StopConfigureAndStartAgain) {
  ServeProcess serve(address_, {"--divisor", "480"});
  const json d = ask(serve.control(), {{"request", "describe"}});
  EXPECT_EQ(d["ok"], true);
  EXPECT_EQ(d["stream_id"], serve.stream_id());
  EXPECT_EQ(d["rack"]["identification"], "RT_RACK_v3. kvda-racksim");
  EXPECT_EQ(d["stream"]["state"], "running");
  EXPECT_EQ(d["stream"]["divisor"], 480);
  EXPECT_EQ(d["stream"]["values"], "float32");
  ASSERT_EQ(d["stream"]["slots"].size(), 4u);
  EXPECT_EQ(d["stream"]["slots"][1]["model"], "kvda17");
  EXPECT_EQ(d["stream"]["slots"][1]["channel"][0]["lo"], -10.24);
  EXPECT_EQ(d["stream"]["slots"][1]["channel"][0]["unit"], "V");
  EXPECT_EQ(d["stream"]["slots"][2]["channel"][0]["unit"], "mV/V");

  // The server sees its subscribers come and go.
  EXPECT_EQ(ask(serve.control(), {{"request", "status"}})["subscribers"], 0);
  {
    Process monitor(monitor_argv({serve.publish()}, {"--once", "--seconds", "30"}));
    EXPECT_TRUE(tooltest::wait_until(10, [&] {
      return ask(serve.control(), {{"request", "status"}})["subscribers"] == 1;
    }));
  }
  EXPECT_TRUE(tooltest::wait_until(10, [&] {
    return ask(serve.control(), {{"request", "status"}})["subscribers"] == 0;
  }));

  const json running = ask(serve.control(), {{"request", "configure"}, {"divisor", 960}});
  EXPECT_EQ(running["ok"], false);
  EXPECT_TRUE(contains(running.value("error", ""), "send stop first")) << running;
  EXPECT_TRUE(contains(running.value("error", ""), "Cannot change clock divisor while running"))
      << running;
  EXPECT_EQ(ask(serve.control(), {{"request", "start"}})["ok"], false);

  const json stopped = ask(serve.control(), {{"request", "stop"}});
  EXPECT_EQ(stopped["ok"], true) << stopped;
  EXPECT_EQ(stopped["run"], 1);
  EXPECT_FALSE(rack_->counters().running);
  const json status = ask(serve.control(), {{"request", "status"}});
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(status["end"]["reason"], "stopped");
  EXPECT_EQ(ask(serve.control(), {{"request", "stop"}})["ok"], false);

  const json refused = ask(
      serve.control(), {{"request", "configure"}, {"channels", {{{"slot", 5}, {"channels", 4}}}}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(contains(refused.value("error", ""), "slot 5")) << refused;
  const json c = ask(serve.control(), {{"request", "configure"},
                                       {"divisor", 960},
                                       {"channels", {{{"slot", 0}, {"channels", 4}}}},
                                       {"ranges", {{{"slot", 1}, {"range", 1}}}}});
  ASSERT_EQ(c["ok"], true) << c;
  EXPECT_EQ(c["stream"]["divisor"], 960);
  EXPECT_EQ(c["stream"]["slots"][0]["channels"], 4);
  EXPECT_EQ(c["stream"]["slots"][1]["channel"][3]["range"], 1);
  EXPECT_EQ(c["stream"]["slots"][1]["channel"][3]["hi"], 5.12);

  const json started = ask(serve.control(), {{"request", "start"}});
  EXPECT_EQ(started["ok"], true) << started;
  EXPECT_EQ(started["run"], 2);
  ASSERT_TRUE(rack_->wait_for([&] { return rack_->counters().running; }, 10000));
  // The rack streams the new settings, and a recording of run 2 holds exactly what it sent.
  const SentSamples sent(*rack_);
  TempDir dir;
  const ProcessResult r =
      tooltest::run(record_from_argv(serve.publish(), dir.file("run2.h5"), {"--seconds", "1"}), 30);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const RecordedSpan span = recorded_span(r.out);
  EXPECT_EQ(span.run, 2u);
  const tooltest::RecordingFile f = tooltest::read_hdf5_recording(dir.file("run2.h5"));
  EXPECT_EQ(f.attributes.at("clock_divisor").number(), 960);
  EXPECT_EQ(f.slot(0).channels, 4u);
  expect_sent(f, f, false, sent, span.first_frame, [](uint64_t) { return false; });
  EXPECT_EQ(serve.stop().exit_code, 0);
}

// Bytes that are not a request, sent as a REQ client would.
TEST_F(ServeControl, HostileRequestsGetErrorReplies) {
  ServeProcess serve(address_, {"--divisor", "480"});
  const std::string texts[] = {
      "",
      "not json",
      std::string("\0\1\2\3\xff\xfe", 6),
      "{\"request\": \"describe\"",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
      std::string(60000, '{'),
      R"({"request": "configure", "divisor": "fast"})",
      R"({"request": "configure", "ranges": [{"slot": 0, "range": 99}]})",
      R"({"request": "shutdown"})",
      R"({"request": "status", "request": "stop"})",
  };
  for (const std::string &t : texts) {
    const std::optional<std::string> reply = request_text(serve.control(), t);
    ASSERT_TRUE(reply) << "no reply to " << t.substr(0, 40);
    const json j = json::parse(*reply, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << *reply;
    EXPECT_EQ(j["ok"], false) << t.substr(0, 40) << " -> " << *reply;
    EXPECT_FALSE(j.value("error", "").empty());
  }
  // A request of several parts, from a REQ socket.
  zmq::context_t context(1);
  {
    zmq::socket_t req(context, zmq::socket_type::req);
    req.set(zmq::sockopt::rcvtimeo, 5000);
    req.set(zmq::sockopt::linger, 0);
    req.connect(serve.control());
    req.send(zmq::str_buffer("{\"request\": \"status\"}"), zmq::send_flags::sndmore);
    req.send(zmq::str_buffer("more"), zmq::send_flags::none);
    zmq::message_t reply;
    ASSERT_TRUE(req.recv(reply));
    EXPECT_TRUE(contains(reply.to_string(), "one message part")) << reply.to_string();
  }
  // Past the size limit the peer loses its connection: no reply, and no harm.
  EXPECT_FALSE(request_text(serve.control(), std::string(1 << 20, ' '), 2));
  // A DEALER that sends requests and never reads the replies.
  {
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect(serve.control());
    for (int i = 0; i < 2000; ++i) {
      dealer.send(zmq::str_buffer(""), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
      dealer.send(zmq::str_buffer("{\"request\": \"status\"}"), zmq::send_flags::dontwait);
    }
  }
  // Bytes that are not ZeroMQ at all, on both sockets.
  for (const std::string &endpoint : {serve.control(), serve.publish()}) {
    const size_t colon = endpoint.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    const std::string junk(4096, '\xA5');
    EXPECT_GT(write(fd, junk.data(), junk.size()), 0);
    close(fd);
  }

  // The server answers as before, and its stream never stopped.
  const json before = ask(serve.control(), {{"request", "status"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const json after = ask(serve.control(), {{"request", "status"}});
  EXPECT_EQ(after["state"], "running");
  EXPECT_GT(after["frames"].get<uint64_t>(), before["frames"].get<uint64_t>());
  EXPECT_GE(after["refused_requests"].get<int>(), 10);
  EXPECT_EQ(after["gaps"]["lost_frames"], 0);
  EXPECT_EQ(serve.stop().exit_code, 0);
}

}  // namespace
}  // namespace kvda::servetest
