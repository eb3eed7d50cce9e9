// Who may reach the server: a control socket off loopback is refused without CURVE; with it
// (127.0.0.2 stands for another interface here), only the listed client keys get answers and
// data, while clients without CURVE, with an unlisted key or the wrong server key get nothing.
// Keys come from `kvda serve --make-keys`, which never overwrites and keeps secrets private.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "control_client.h"
#include "curve_keys.h"
#include "racksim.h"
#include "serve_process.h"
#include "sim_fixture.h"

namespace kvda::servetest {
namespace {

using tooltest::TempDir;

// Keeps only the permission bits, since st_mode also carries the file type and a comparison with
// 0600 would otherwise fail. If stat fails, the expectation records it and the zeroed struct gives
// 0, which no caller here accepts.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Takes the server's public key from `dir` but the client's pair from any path, so a test can join
// the right server key with a client key from another set.
CurveClient client_of(const std::string &dir, const std::string &pair) {
  const tool::KeyPair server = tool::read_key_pair(dir + "/server.key");
  const tool::KeyPair client = tool::read_key_pair(pair);
  return {server.public_key, client.public_key, client.secret_key};
}

TEST(ServeCurve, MakeKeysWritesPrivatePairsAndNeverOverwrites) {
  TempDir dir;
  const std::string keys = dir.file("keys");
  const ProcessResult made = serve_refusal({"--make-keys", keys});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_TRUE(contains(made.out, "--curve-key " + keys + "/server.key")) << made.out;
  for (const char *name : {"server", "client"}) {
    EXPECT_EQ(mode_of(keys + "/" + name + ".key"), 0600u) << name;
    const tool::KeyPair pair = tool::read_key_pair(keys + "/" + name + ".key");
    // Comparing whole vectors checks two things: the .pub file holds exactly one key, and it is
    // the public half of the pair beside it.
    EXPECT_EQ(tool::read_public_keys(keys + "/" + name + ".pub"),
              std::vector<std::string>{pair.public_key});
  }
  // The directory now holds the first run's files, so the same command must fail. New keys in
  // their place would cut off clients that still hold the old server key.
  const ProcessResult again = serve_refusal({"--make-keys", keys});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(contains(again.err, "File exists")) << again.err;
}

TEST(ServeCurve, AControlSocketOffLoopbackNeedsCurve) {
  TempDir dir;
  ASSERT_EQ(serve_refusal({"--make-keys", dir.file("k")}).exit_code, 0);
  // A private file that holds only a public key.
  const std::string only_public = dir.file("k/public-only.key");
  { std::ofstream(only_public) << tooltest::read_text(dir.file("k/server.pub")); }
  // The mode must be 0600 here, or the refusal could be about who may read the file, as at the end
  // of this test, and not about the missing secret key.
  ASSERT_EQ(chmod(only_public.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  };
  // Status 2 goes with options refused as they are given, such as an address off loopback or one
  // key option without the other. Status 1 goes with key files that are named properly but hold
  // the wrong kind of key.
  const Case cases[] = {
      {{"--control", "tcp://0.0.0.0:5561"}, 2, "may be reached from other hosts"},
      {{"--control", "tcp://*:5561"}, 2, "may be reached from other hosts"},
      {{"--control", "tcp://eth0:5561"}, 2, "may be reached from other hosts"},
      {{"--curve-key", dir.file("k/server.key")}, 2, "go together"},
      {{"--curve-data"}, 2, "--curve-data needs"},
      {{"--curve-key", only_public, "--curve-clients", dir.file("k/client.pub")},
       1,
       "needs a public-key and a secret-key"},
      {{"--curve-key", dir.file("k/server.key"), "--curve-clients", dir.file("k/client.key")},
       1,
       "holds a secret key"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {tooltest::unused_loopback_address()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = serve_refusal(args);
    EXPECT_EQ(r.exit_code, c.status) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << c.args[0] << ": " << r.err;
  }
  // One group read bit is enough for the refusal. This comes after the loop because the cases
  // above use the same server.key and expect other messages.
  ASSERT_EQ(chmod(dir.file("k/server.key").c_str(), 0640), 0);
  const ProcessResult open_key =
      serve_refusal({tooltest::unused_loopback_address(), "--curve-key", dir.file("k/server.key"),
                     "--curve-clients", dir.file("k/client.pub")});
  EXPECT_EQ(open_key.exit_code, 1);
  EXPECT_TRUE(contains(open_key.err, "may be read by others")) << open_key.err;
}

TEST(ServeCurve, OnlyListedClientsAreAnswered) {
  std::string address;
  auto rack = test::start_sim_rack(sim::RackConfig::default_rack(), &address);
  ASSERT_TRUE(rack);
  TempDir dir;
  // Two full key sets: the server is given `keys` only, so `other` supplies both a client key that
  // is not listed and a server key that does not match.
  const std::string keys = dir.file("keys"), other = dir.file("other");
  ASSERT_EQ(serve_refusal({"--make-keys", keys}).exit_code, 0);
  ASSERT_EQ(serve_refusal({"--make-keys", other}).exit_code, 0);
  ServeProcess serve(address,
                     {"--divisor", "480", "--curve-key", keys + "/server.key", "--curve-clients",
                      keys + "/client.pub", "--curve-data"},
                     "127.0.0.2");
  ASSERT_TRUE(contains(serve.control(), "tcp://127.0.0.2:")) << serve.control();

  // The listed client asks first. Its answer shows that the server is up, so the silence the next
  // clients meet comes from their keys and not from a server still starting.
  const nlohmann::json describe = {{"request", "describe"}};
  const std::optional<nlohmann::json> ok =
      request(serve.control(), describe, 5, client_of(keys, keys + "/client.key"));
  ASSERT_TRUE(ok) << "the listed client got no answer";
  EXPECT_EQ((*ok)["server"]["control_security"], "curve");
  EXPECT_EQ((*ok)["server"]["data_security"], "curve");

  EXPECT_FALSE(request_text(serve.control(), describe.dump(), 2)) << "a client without CURVE";
  EXPECT_FALSE(
      request_text(serve.control(), describe.dump(), 2, client_of(keys, other + "/client.key")))
      << "a client whose key is not listed";
  // Only the expected server key is changed; the client key is still the listed one, so a missing
  // reply can only come from the server key.
  CurveClient wrong_server = client_of(keys, keys + "/client.key");
  wrong_server.server_public = tool::read_key_pair(other + "/server.key").public_key;
  EXPECT_FALSE(request_text(serve.control(), describe.dump(), 2, wrong_server))
      << "a client that expects another server";
  const std::optional<nlohmann::json> status =
      request(serve.control(), {{"request", "status"}}, 5, client_of(keys, keys + "/client.key"));
  ASSERT_TRUE(status);
  // Just a lower bound, so the test does not depend on how often a refused client tries to connect
  // again.
  EXPECT_GE((*status)["refused_clients"].get<int>(), 1);

  // The data socket: the listed client records, an unlisted one hears nothing.
  const ProcessResult r =
      tooltest::run(record_from_argv(serve.publish(), dir.file("ok.h5"),
                                     {"--seconds", "0.5", "--curve-server", keys + "/server.pub",
                                      "--curve-key", keys + "/client.key"}),
                    30);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // This differs from the recording above in the client key, and in a time-out that ends the wait
  // for data that never comes.
  const ProcessResult refused =
      tooltest::run(record_from_argv(serve.publish(), dir.file("no.h5"),
                                     {"--seconds", "0.5", "--timeout", "2", "--curve-server",
                                      keys + "/server.pub", "--curve-key", other + "/client.key"}),
                    30);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(contains(refused.err, "no message from " + serve.publish())) << refused.err;
  const ProcessResult plain =
      tooltest::run(record_from_argv(serve.publish(), dir.file("plain.h5"),
                                     {"--seconds", "0.5", "--timeout", "2"}),
                    30);
  EXPECT_EQ(plain.exit_code, 1);
  // The monitor gets no keys either, and reports the silence in its own words.
  const ProcessResult monitor =
      tooltest::run(monitor_argv({serve.publish()}, {"--once", "--json", "--timeout", "2"}), 30);
  EXPECT_EQ(monitor.exit_code, 1);
  EXPECT_TRUE(contains(monitor.err, "no stream from " + serve.publish())) << monitor.err;
  // After all the refusals the server must still be running and end with status 0.
  EXPECT_EQ(serve.stop().exit_code, 0);
}

}  // namespace
}  // namespace kvda::servetest
