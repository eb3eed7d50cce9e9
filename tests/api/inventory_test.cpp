// The inventory that kvda_init leaves in kvda_message: the device line, one line per recognised
// or unknown module, silence for unreadable slots, and the texts appended by later failures.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "api/init_test_helpers.h"
#include "sim_fixture.h"

using namespace kvda::test;
using kvda::sim::RackConfig;

namespace {

// Each test gives the rack its own slots, runs kvda_init against it and compares the whole of
// kvda_message, so order and line breaks count as much as the wording.
class Inventory : public SimRackTest {
 protected:
  // Inits against cfg and returns kvda_message; `ok` tells whether kvda_init succeeded.
  std::string init_with(const RackConfig &cfg, bool *ok, const char *prefix = "") {
    // Restarted before address() is read, so init connects to the rack that has cfg.
    restart_rack(cfg);
    uint32_t *ring = kvda_init(kSamples, (prefix + address()).c_str());
    *ok = ring != nullptr;
    // Copied into a string, so a later library call cannot change the text under comparison.
    return kvda_message;
  }
  void TearDown() override {
    // Also reached after a failed init or a test's own close, where it only sets kvda_message to
    // "Not initialized".
    kvda_close();
    SimRackTest::TearDown();
  }
};

TEST_F(Inventory, Model10AndModel85aListedWithImagesBackToBack) {
  bool ok = false;
  const std::string text = init_with(
      rack_with(3, {{0, module_slot(10, 0, "A-0001")}, {2, module_slot(85, 1, "B-0002")}}), &ok);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(text, device_line(3) + "\n slot 0: kvda10, s/n A-0001\n slot 2: kvda85a, s/n B-0002");
  // Slot 2's image follows slot 0's 1040 bytes in the calibration image.
  const auto *cal0 = reinterpret_cast<const char *>(kvdcfg[0].calibration);
  const auto *cal2 = reinterpret_cast<const char *>(kvdcfg[2].calibration);
  // Char pointers make the difference a byte count. Empty slot 1 takes no room in between.
  EXPECT_EQ(cal2 - cal0, 1040);
}

TEST_F(Inventory, UnknownBlankAndUnreadableSlots) {
  RackConfig cfg = rack_with(3, {{1, module_slot(13, 0, "X13")},
                                 {2, module_slot(10, 2, "V10B")},
                                 {3, module_slot(10, 1, "HIDDEN")},
                                 {4, blank_slot()},
                                 {5, module_slot(10, 3, "V10C")},
                                 {6, module_slot(17, 0, "M17")}});
  // Slot 3 holds a valid module of type 10, so its missing line can only come from the failed
  // read.
  cfg.slots[3].unreadable = true;
  bool ok = false;
  const std::string text = init_with(cfg, &ok);
  ASSERT_TRUE(ok) << text;
  // The variant picks the suffix: 0 gives none, 2 gives b and 3 gives c.
  EXPECT_EQ(text, device_line(3) +
                      "\nUnknown module type 13 @ slot 1"
                      "\n slot 2: kvda10b, s/n V10B"
                      "\nUnknown module type 255 @ slot 4"
                      "\n slot 5: kvda10c, s/n V10C"
                      "\n slot 6: kvda17, s/n M17");
  // Empty, unknown and unreadable slots all end with type 0; the 13 and 255 appear in the text
  // only.
  for (int s : {0, 1, 3, 4, 7})
    EXPECT_EQ(kvdcfg[s].type, 0) << s;
}

TEST_F(Inventory, FourteenCharacterSerialKeepsThirteen) {
  bool ok = false;
  const std::string text =
      init_with(rack_with(3, {{3, module_slot(34, 0, "ABCDEFGHIJKLMN")}}), &ok);
  ASSERT_TRUE(ok) << text;
  EXPECT_STREQ(kvdcfg[3].serial, "ABCDEFGHIJKLM");
  // A string comparison stops at the terminator, so this byte of the record is checked directly.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(&kvdcfg[3])[15], 0);
  EXPECT_EQ(text, device_line(3) + "\n slot 3: kvda34, s/n ABCDEFGHIJKLM");
}

struct FailureCase {
  const char *name;
  RackConfig cfg;
  std::string expected;  // after the device line
};

void PrintTo(const FailureCase &c, std::ostream *os) {
  *os << c.name;
}

// Inventory already brings in the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class InventoryFailure : public Inventory, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InventoryFailure, AppendsItsTextToTheInventory) {
  // Starts as true, so the check below passes only if init_with has reported a failure.
  bool ok = true;
  const std::string text = init_with(GetParam().cfg, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, device_line(GetParam().cfg.version) + GetParam().expected);
}

// Shared with the service mode test, where the same rack is accepted: the address prefix alone
// makes the difference.
RackConfig refusing_rack() {
  RackConfig cfg = rack_with(3, {{0, module_slot(10, 1, "R10")}});
  cfg.faults.refuse_rack_config = true;
  return cfg;
}

// An unknown module gets its line but does not count as found, so BlankOnly ends with both texts.
// The last argument names the cases, so each name must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    All, InventoryFailure,
    ::testing::Values(FailureCase{"EmptyRack", rack_with(3, {}), "\nNo modules found"},
                      FailureCase{"EmptyOldRack", rack_with(2, {}), "\nNo modules found"},
                      FailureCase{"BlankOnly", rack_with(3, {{4, blank_slot()}}),
                                  "\nUnknown module type 255 @ slot 4\nNo modules found"},
                      FailureCase{"ConfigurationRefused", refusing_rack(),
                                  "\n slot 0: kvda10a, s/n R10"
                                  "\nHardware v3+ detected, but server doesn't\nsupport it. "
                                  "Consider upgrade."}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

TEST_F(Inventory, ServiceModeAcceptsARefusedConfigurationAndAnEmptyRack) {
  bool ok = false;
  std::string text = init_with(refusing_rack(), &ok, "raw:");
  EXPECT_TRUE(ok) << text;
  EXPECT_EQ(text, device_line(3) + "\n slot 0: kvda10a, s/n R10");
  // Needed before the next init, which would otherwise be refused as "Already initialized".
  kvda_close();

  text = init_with(rack_with(3, {}), &ok, "raw:");
  EXPECT_TRUE(ok) << text;
  EXPECT_EQ(text, device_line(3));
  // Without modules the clock starts at the rack's base divisor.
  double base = 0;
  int lo = 0, hi = 0;
  EXPECT_EQ(kvda_get_clock(&base, &lo, &hi), 48);
  EXPECT_EQ(lo, 48);
}

TEST_F(Inventory, DeviceLineCarriesTheWholeIdentificationText) {
  RackConfig cfg = rack_with(2, {{7, module_slot(12, 0, "T12")}});
  // Spaces and a comma show that the text is not cut at either.
  cfg.id_text = "RT_RACK_v2.rack in hall 3, firmware 7";
  bool ok = false;
  const std::string text = init_with(cfg, &ok);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(text, "Device: RT_RACK_v2.rack in hall 3, firmware 7\n slot 7: kvda12, s/n T12");
}

}  // namespace
