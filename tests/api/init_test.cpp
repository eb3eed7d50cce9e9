// kvda_init and kvda_close as an application sees them: argument checks, the ring allocation,
// a second init, connection failures, the init callback, and retry loops that must not leak
// descriptors, threads or memory.
#include <gtest/gtest.h>
#include <malloc.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "api/init_test_helpers.h"
#include "sim_fixture.h"

using namespace kvda::test;
using kvda::sim::RackConfig;

namespace {

struct ArgumentCase {
  int samples;
  const char *address;
  const char *text;
};

void PrintTo(const ArgumentCase &c, std::ostream *os) {
  *os << c.samples << " " << c.address;
}

class ArgumentChecks : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentChecks, RefuseBeforeTouchingTheTable) {
  const ArgumentCase &c = GetParam();
  kvdcfg[5].type = 77;  // an argument refusal must leave the table alone
  EXPECT_EQ(kvda_init(c.samples, c.address), nullptr);
  EXPECT_STREQ(kvda_message, c.text);
  EXPECT_EQ(kvdcfg[5].type, 77);
}

constexpr const char *kNotPower = "Number of samples is not power of 2";
constexpr const char *kTooSmall = "Number of samples is too small (1 MS minimum)";

INSTANTIATE_TEST_SUITE_P(All, ArgumentChecks,
                         ::testing::Values(ArgumentCase{1048575, "127.0.0.1", kNotPower},
                                           ArgumentCase{1048575, "raw:127.0.0.1", kNotPower},
                                           ArgumentCase{3 << 20, "127.0.0.1", kNotPower},
                                           ArgumentCase{-1, "127.0.0.1", kNotPower},
                                           ArgumentCase{524288, "127.0.0.1", kTooSmall},
                                           ArgumentCase{524288, "raw:127.0.0.1", kTooSmall},
                                           ArgumentCase{0, "127.0.0.1", kTooSmall},
                                           ArgumentCase{INT_MIN, "127.0.0.1", kTooSmall}));

class InitOnRack : public SimRackTest {};

struct AllocationCase {
  const char *prefix;
  std::size_t bytes;
  int service_mode;
};

void PrintTo(const AllocationCase &c, std::ostream *os) {
  *os << '"' << c.prefix << '"';
}

class RingAllocation : public SimRackTest, public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(RingAllocation, HoldsTheSampleCountOrHalfOfItInServiceMode) {
  const AllocationCase &c = GetParam();
  uint32_t *ring = kvda_init(kSamples, (c.prefix + address()).c_str());
  ASSERT_NE(ring, nullptr) << kvda_message;
  // A ring of a huge page or more is aligned to one, and the allocator may keep up to that much
  // untouched address space behind it; twice the bytes would still show.
  const std::size_t usable = malloc_usable_size(ring);
  EXPECT_GE(usable, c.bytes);
  EXPECT_LT(usable, c.bytes + (2u << 20) + 16384);
#if defined(__linux__)
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ring) % (2u << 20), 0u);
#endif
  EXPECT_EQ(kvda_service_mode, c.service_mode);
  kvda_close();
}

INSTANTIATE_TEST_SUITE_P(All, RingAllocation,
                         ::testing::Values(AllocationCase{"", 4u << 20, 0},
                                           AllocationCase{"raw:", 2u << 20, 1}));

TEST_F(InitOnRack, SecondInitIsRefusedAndTheConnectionKeepsWorking) {
  uint32_t *ring = kvda_init(kSamples, address().c_str());
  ASSERT_NE(ring, nullptr) << kvda_message;
  EXPECT_EQ(kvda_init(kSamples, address().c_str()), nullptr);
  EXPECT_STREQ(kvda_message, "Already initialized");

  const uint16_t words[2] = {0x1234, 0x5678};
  EXPECT_EQ(kvda_write_regs(10, 2, words), 0);
  EXPECT_EQ(rack().register_block(10)[0], 0x1234);
  EXPECT_EQ(rack().register_block(10)[1], 0x5678);
  EXPECT_EQ(rack().connections(), 1u);
  kvda_close();
}

// The table outlives kvda_close, so an application may still read it: the records stay, but no
// calibration pointer leads into the released image (the address sanitizer would catch a read
// through one).
TEST_F(InitOnRack, RecordsReadAfterCloseHoldNoPointerIntoTheReleasedImage) {
  ASSERT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
  kvda_slot_t before[8];
  std::memcpy(before, kvdcfg, sizeof before);
  ASSERT_NE(kvdcfg[0].calibration, nullptr);
  kvda_close();

  for (int s = 0; s < 8; ++s) {
    const kvda_slot_t &rec = kvdcfg[s];
    EXPECT_EQ(rec.type, before[s].type) << "slot " << s;
    EXPECT_STREQ(rec.serial, before[s].serial) << "slot " << s;
    EXPECT_EQ(rec.ranges, before[s].ranges) << "slot " << s;
    EXPECT_EQ(rec.calibration, nullptr) << "slot " << s;
    // What an application does with the pointers it finds there.
    if (rec.calibration != nullptr) {
      EXPECT_TRUE(std::isfinite(rec.calibration[0].scale));
    }
    if (rec.type != 0) {
      EXPECT_LT(rec.ranges[0].lo, rec.ranges[0].hi) << "slot " << s;
    }
  }
}

TEST(InitClose, CloseRightAfterLoadOnlyReportsNotInitialized) {
  kvda_close();
  EXPECT_STREQ(kvda_message, "Not initialized");
  kvda_close();  // twice is as harmless
  EXPECT_STREQ(kvda_message, "Not initialized");
}

TEST(InitConnect, RefusedConnectionKeepsTheSystemsReason) {
  const std::string nobody = kvda::sim::free_loopback_address();
  kvdcfg[5].type = 77;
  EXPECT_EQ(kvda_init(kSamples, nobody.c_str()), nullptr);
  EXPECT_EQ(std::string(kvda_message).rfind("Connect to server: ", 0), 0u) << kvda_message;
  EXPECT_EQ(kvdcfg[5].type, 0);  // cleared once the arguments were accepted
}

TEST(InitConnect, AddressThatIsNoIpv4TextCannotConnect) {
  for (const char *text : {"rack.local", "127.0.0.256", "raw:", ""}) {
    EXPECT_EQ(kvda_init(kSamples, text), nullptr) << text;
    EXPECT_STREQ(kvda_message, "Cannot connect to server") << text;
  }
}

TEST_F(InitOnRack, RackThatDoesNotIdentifyIsNotFound) {
  rack().faults([](kvda::sim::Faults &f) { f.status_code[66] = -5; });
  EXPECT_EQ(kvda_init(kSamples, address().c_str()), nullptr);
  EXPECT_STREQ(kvda_message, "Rack not found");
}

TEST_F(InitOnRack, FailedInitialStopIsACommunicationFailure) {
  rack().faults([](kvda::sim::Faults &f) { f.status_code[kRegisterWrite] = -5; });
  EXPECT_EQ(kvda_init(kSamples, address().c_str()), nullptr);
  EXPECT_STREQ(kvda_message, "Rack communication failure");
  // The connection was closed on the way out; once the rack accepts writes, init gets in.
  rack().faults([](kvda::sim::Faults &f) { f.status_code.clear(); });
  ASSERT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
  EXPECT_EQ(rack().connections(), 2u);
  kvda_close();
}

// Makes register writes fail from discovery on, after the initial stop went through.
kvda::sim::Rack *rack_to_break = nullptr;
const uint8_t *KVDA_CALL break_register_writes(int) {
  rack_to_break->faults([](kvda::sim::Faults &f) { f.status_code[kRegisterWrite] = -5; });
  return nullptr;
}

TEST_F(InitOnRack, FailedControllerSetUpIsAppendedToTheInventory) {
  restart_rack(rack_with(3, {{0, module_slot(10, 1, "C1")}, {1, blank_slot()}}));
  rack_to_break = &rack();
  kvda_set_eeprom_callback(break_register_writes);
  EXPECT_EQ(kvda_init(kSamples, address().c_str()), nullptr);
  EXPECT_EQ(std::string(kvda_message), "Device: " + default_id(3) +
                                           "\n slot 0: kvda10a, s/n C1"
                                           "\nUnknown module type 255 @ slot 1"
                                           "\nCannot configure rack controller");
  kvda_set_eeprom_callback(nullptr);
}

// Init callbacks are plain C functions; these globals give them their task.
std::function<void()> callback_body;
int callback_calls = 0;
void KVDA_CALL run_callback_body() {
  ++callback_calls;
  if (callback_body) callback_body();
}

class InitCallback : public SimRackTest {
 protected:
  RackConfig rack_config() override { return rack_with(3, {{0, module_slot(10, 0, "W10")}}); }
  void SetUp() override {
    SimRackTest::SetUp();
    kvda_set_init_callback(run_callback_body);
  }
};

TEST_F(InitCallback, WiderChannelCountReachesTheRack) {
  int start_during_callback = 0;
  std::string message_during_callback;
  callback_body = [&] {
    kvdcfg[0].num_channels = 32;
    start_during_callback = kvda_start();
    message_during_callback = kvda_message;
  };
  ASSERT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
  EXPECT_EQ(callback_calls, 1);
  // Not initialised yet while the callback runs.
  EXPECT_EQ(start_during_callback, -1);
  EXPECT_EQ(message_during_callback, "Not initialized");

  const auto frames = slot_frames(rack(), 0);
  ASSERT_EQ(frames.size(), 1u);
  // 32 active channels: word i carries channel (3 + i) mod 32 with the wide-frame bit 0x20.
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(frame_word(frames[0], i), 0x20 | ((3 + i) % 32)) << i;
  EXPECT_EQ(kvdcfg[0].num_channels, 32);
  kvda_close();
}

TEST_F(InitCallback, EditOfTheSerialFailsInit) {
  callback_body = [] { kvdcfg[0].serial[0] = 'Z'; };
  EXPECT_EQ(kvda_init(kSamples, address().c_str()), nullptr);
  EXPECT_STREQ(kvda_message, "Attempt to write read-only fields");
  EXPECT_TRUE(slot_frames(rack(), 0).empty());
  // The connection was closed on the way out: a new init gets in.
  callback_body = nullptr;
  ASSERT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
  EXPECT_EQ(rack().connections(), 2u);
  kvda_close();
}

TEST_F(InitCallback, RegistrationSurvivesCloseAndNullRemovesIt) {
  ASSERT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
  kvda_close();
  ASSERT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
  kvda_close();
  EXPECT_EQ(callback_calls, 2);
  kvda_set_init_callback(nullptr);
  ASSERT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
  kvda_close();
  EXPECT_EQ(callback_calls, 2);
}

// Retrying kvda_init until the rack answers must leave descriptors, threads and memory flat.
struct RetryCase {
  const char *name;
  std::function<void(kvda::sim::Rack &)> prepare;
  bool start_rack;
  bool succeeds;  // each try is then an init followed by a close
  const char *text_start;
};

void PrintTo(const RetryCase &c, std::ostream *os) {
  *os << c.name;
}

class RetryLoop : public SimRackTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryLoop, KeepsDescriptorsThreadsAndMemoryFlat) {
  const RetryCase &c = GetParam();
  callback_body = nullptr;
  std::string target = kvda::sim::free_loopback_address();
  if (c.start_rack) {
    if (c.prepare) c.prepare(rack());
    target = address();
  } else {
    stop_rack();
  }
  kvda_set_init_callback(run_callback_body);

  auto one_try = [&] {
    uint32_t *ring = kvda_init(kSamples, target.c_str());
    if (c.succeeds) {
      ASSERT_NE(ring, nullptr) << kvda_message;
      kvda_close();
    } else {
      ASSERT_EQ(ring, nullptr);
      EXPECT_EQ(std::string(kvda_message).find(c.text_start), 0u) << kvda_message;
    }
  };
  // The library keeps no descriptor or thread between tries, so those are counted before the
  // first; two warm-up tries settle the memory a process allocates once.
  const int fds = settled_count(open_descriptors);
  const int threads = settled_count(running_threads);
  one_try();
  one_try();
  const std::size_t heap = heap_in_use();
  for (int i = 0; i < 20; ++i)
    one_try();
  EXPECT_EQ(settled_count(open_descriptors), fds);
  EXPECT_EQ(settled_count(running_threads), threads);
  EXPECT_LT(heap_in_use(), heap + 65536);
}

INSTANTIATE_TEST_SUITE_P(
    All, RetryLoop,
    ::testing::Values(
        RetryCase{"Refused", nullptr, false, false, "Connect to server: "},
        RetryCase{"RackNotFound",
                  [](kvda::sim::Rack &r) {
                    r.faults([](kvda::sim::Faults &f) { f.status_code[66] = -5; });
                  },
                  true, false, "Rack not found"},
        RetryCase{"SlotUpdateFails",
                  [](kvda::sim::Rack &) { callback_body = [] { kvdcfg[0].num_channels = 3; }; },
                  true, false, "Invalid number of channels"},
        RetryCase{"ConfigurationRefused",
                  [](kvda::sim::Rack &r) {
                    r.faults([](kvda::sim::Faults &f) { f.refuse_rack_config = true; });
                  },
                  true, false, "Device: "},
        RetryCase{"InitAndClose", nullptr, true, true, ""}),
    [](const ::testing::TestParamInfo<RetryCase> &info) { return info.param.name; });

}  // namespace
