// kvda_init against a rack that closes the control connection at each of the requests an init
// makes, one init per request. Runs alone: whether the library has to move the stream off UDP
// port 3666 (one request more) depends on what other tests hold, and must not change mid-way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api/init_test_helpers.h"
#include "api/resource_count.h"
#include "sim_fixture.h"

using namespace kvda::test;
using kvda::sim::RackConfig;
using kvda::sim::Request;

namespace {

using Clock = std::chrono::steady_clock;

// The control connection closed by the rack at each request kvda_init makes, one init per
// request: the request is classified from the rack's log (it is the last one logged), and
// kvda_init must fail at once with the text that request's failure gives.
enum class Step {
  identification,
  port_change,
  initial_stop,
  header_read,
  image_read,
  clock_block,
  class_block,
  rack_configuration,
  slot_frame
};

struct Expected {
  Step step;
  std::string exact;  // the whole message, or
  std::string tail;   // what the inventory must end with
};

Expected expected_for(const std::vector<Request> &log, const RackConfig &cfg) {
  const Request &r = log.back();
  const std::uint32_t cmd = r.command;
  if (cmd == 66) return {Step::identification, "Rack not found", ""};
  if ((cmd & 0xFFFF0000u) == 0x30000u) {
    return {Step::port_change, "Failed to change UDP port: -2", ""};
  }
  if ((cmd & 0xFFFF0000u) == 0x50000u) {
    return {Step::rack_configuration, "",
            "\nHardware v3+ detected, but server doesn't\nsupport it. Consider upgrade."};
  }
  if (cmd >= 96 && cmd < 104) {
    const int slot = static_cast<int>(cmd) - 96;
    if (r.length > 16) {
      // The image stays zero; the first slot frame then fails on the closed connection.
      int first = 0;
      while (cfg.slots[first].kind != kvda::sim::SlotKind::module)
        ++first;
      return {Step::image_read, "Slot " + std::to_string(first) + ", write error -1", ""};
    }
    bool module_before = false;
    for (int s = 0; s < slot; ++s)
      module_before = module_before || cfg.slots[s].kind == kvda::sim::SlotKind::module;
    return {Step::header_read, "",
            module_before ? "\nCannot configure rack controller" : "\nNo modules found"};
  }
  if (cmd == kRegisterWrite && !r.payload.empty()) {
    if (r.payload.size() == 65) {
      return {Step::slot_frame, "Slot " + std::to_string(r.payload[0]) + ", write error -2", ""};
    }
    if (r.payload[0] == 9) return {Step::class_block, "", "\nCannot configure rack controller"};
    if (r.payload[0] == 8 && r.payload.size() == 3) {
      return {Step::initial_stop, "Rack communication failure", ""};
    }
    return {Step::clock_block, "", "\nCannot configure rack controller"};
  }
  ADD_FAILURE() << "unexpected request 0x" << std::hex << cmd;
  return {Step::identification, "?", ""};
}

class ConnectionClosedAtEachRequest : public SimRackTest {};

TEST_F(ConnectionClosedAtEachRequest, InitFailsAtOnceWithThatRequestsText) {
  const RackConfig cfg = RackConfig::default_rack();
  std::set<Step> seen;
  bool succeeded = false;
  int cuts = 0;
  // Every init runs against a fresh rack of the same make-up, so one settled count serves them
  // all. A count taken right after a restart could include the old rack's threads, which have
  // been joined but not yet left the process's task list.
  const ResourceCount before;
  // An init of the default rack makes about twenty requests; the first one beyond them
  // succeeds. Earlier inits that got past the initial stop spare the later ones theirs.
  for (std::uint64_t n = 0; n < 64 && !succeeded; ++n) {
    SCOPED_TRACE("connection closed at request " + std::to_string(n));
    RackConfig faulty = cfg;
    faulty.faults.close_at_request = {n};
    restart_rack(faulty);
    const auto t0 = Clock::now();
    std::uint32_t *ring = kvda_init(kSamples, address().c_str());
    EXPECT_LT(elapsed_ms(t0), 3000);
    const std::string message = kvda_message;
    const std::vector<Request> log = rack().requests();
    if (ring != nullptr) {
      EXPECT_EQ(log.size(), n) << "the init succeeded although request " << n << " was cut";
      succeeded = true;
    } else {
      ++cuts;
      ASSERT_EQ(log.size(), n + 1) << message;
      const Expected want = expected_for(log, cfg);
      seen.insert(want.step);
      if (!want.exact.empty()) {
        EXPECT_EQ(message, want.exact);
      } else {
        EXPECT_EQ(message.rfind(device_line(), 0), 0u) << message;
        EXPECT_TRUE(ends_with(message, want.tail)) << message;
      }
    }
    kvda_close();
    before.expect_same(rack());
  }
  EXPECT_TRUE(succeeded);
  RecordProperty("inits_cut", std::to_string(cuts));
  for (Step s :
       {Step::identification, Step::initial_stop, Step::header_read, Step::image_read,
        Step::clock_block, Step::class_block, Step::rack_configuration, Step::slot_frame}) {
    EXPECT_EQ(seen.count(s), 1u) << "no init was cut at step " << static_cast<int>(s);
  }
}

}  // namespace
