// The server's data socket and a subscription kept busy while signals keep arriving at the
// thread that uses them, as Ctrl-C and SIGTERM arrive at kvda serve, kvda monitor and kvda
// record --from: ZeroMQ calls that a signal interrupts are made again, never an error.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "remote_commands.h"
#include "serve_publisher.h"
#include "subscriber.h"

namespace kvda::tool {
namespace {

struct Described : StreamSink {
  int descriptions = 0;
  void described(const std::string &, const StreamDescription &) override { ++descriptions; }
};

void on_signal(int) {}

TEST(SignalStorm, SendsAndReceivesGoOnThroughInterruptedCalls) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = on_signal;  // no SA_RESTART, like the tools' own handlers
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  zmq::context_t context;
  Publisher publisher(context, 1000);
  publisher.bind("tcp://127.0.0.1:*");
  SubscriberOptions options;
  Subscription subscription(context, publisher.endpoint(), options);
  Described sink;

  const pthread_t target = pthread_self();
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    while (!stop.load()) {
      pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  const std::string json = "{}";
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  int rounds = 0;
  EXPECT_NO_THROW({
    for (; rounds < 1000000 && std::chrono::steady_clock::now() < end; ++rounds) {
      publisher.take_subscriptions();
      publisher.send_description(1, 1, json);
      subscription.receive(sink);
    }
  });
  stop.store(true);
  storm.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GT(rounds, 100);
}

}  // namespace
}  // namespace kvda::tool
