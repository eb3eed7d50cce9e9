// A balance run that never gets model-85 data ends at its wait bound with -5, and puts every
// setting back. No rack: the library is not initialised, so the run's update, start and stop
// requests are refused at once; a feeder thread stands in for the receiver and publishes only
// words of another slot and marker pairs (whose payloads read like samples of slot 0).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "kvda.h"
#include "network/net_state.h"

namespace {

constexpr int kRingLength = 1 << 16;
constexpr int kMask = kRingLength - 1;

// Publishes a packet's worth of words every millisecond until told to stop (at most 30 s).
class Feeder {
 public:
  explicit Feeder(std::vector<std::uint32_t> &ring) : ring_(ring) {
    thread_ = std::thread([this] { run(); });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }
  int published() const { return published_; }

 private:
  void run() {
    int w = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      for (int k = 0; k < 8; ++k) {
        ring_[w] = KVDA_MARKER;
        ring_[(w + 1) & kMask] = (k % 2 == 0) ? KVDA_MARKER_SYNC : KVDA_MARKER_EXT_HIGH;
        w = (w + 2) & kMask;
        for (int c = 0; c < 4; ++c) {
          ring_[w] = (1u << 29) | (static_cast<std::uint32_t>(c) << 24) | 0x8000u;
          w = (w + 1) & kMask;
        }
      }
      kvda::net::publish(w, 8, false);
      ++published_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<std::uint32_t> &ring_;
  std::atomic<bool> stop_{false};
  std::atomic<int> published_{0};
  std::thread thread_;
};

class AutobalanceNoDataBase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(kvdcfg, 0, sizeof kvdcfg);
    kvda_slot_t &rec = kvdcfg[0];
    rec.type = 85;
    rec.adc_bits = 16;
    rec.max_channels = 16;
    rec.num_ranges = 5;
    rec.num_channels = 4;
    rec.sample_rate = 48000000.0 / 192 / 16;  // what an update would leave for 16 channels
    for (int c = 0; c < 16; ++c)
      rec.channel[c].aux = static_cast<std::uint8_t>(30 + c);
    for (int p = 0; p < 80; ++p)
      pairs_[p] = {0.001f * (p + 1), -0.5f * p};
    rec.calibration = pairs_;
    kvdcfg[1].type = 10;
    kvdcfg[1].num_channels = 4;
    std::memcpy(&before_, &rec, sizeof before_);
    std::memcpy(pairs_before_, pairs_, sizeof pairs_);
  }

  kvda_calibration_t pairs_[80];
  kvda_calibration_t pairs_before_[80];
  kvda_slot_t before_;
  std::vector<std::uint32_t> ring_ = std::vector<std::uint32_t>(kRingLength);
};

class AutobalanceNoData : public AutobalanceNoDataBase,
                          public ::testing::WithParamInterface<bool> {};

TEST_P(AutobalanceNoData, EndsAtTheWaitBoundWithEverythingRestored) {
  const bool stream_runs = GetParam();
  int rc;
  int published = 0;
  if (stream_runs) {
    Feeder feeder(ring_);
    rc = do_kvda85_autobalance(ring_.data(), kMask);
    published = feeder.published();
  } else {
    rc = do_kvda85_autobalance(ring_.data(), kMask);
  }
  EXPECT_EQ(rc, -5);
  EXPECT_STREQ(kvda_message, "Autobalance: no data from kvda85 modules");
  if (stream_runs) {
    EXPECT_GT(published, 100);  // words did arrive, none of them model-85 data
  }
  EXPECT_EQ(std::memcmp(&before_, &kvdcfg[0], sizeof before_), 0);
  EXPECT_EQ(std::memcmp(pairs_before_, pairs_, sizeof pairs_), 0);
}

INSTANTIATE_TEST_SUITE_P(StreamAndNoStream, AutobalanceNoData, ::testing::Bool());

TEST_F(AutobalanceNoDataBase, WithoutASampleRateNothingIsMeasuredOrWritten) {
  kvdcfg[0].sample_rate = 0.0;
  EXPECT_EQ(do_kvda85_autobalance(ring_.data(), kMask), -5);
  EXPECT_STREQ(kvda_message, "Autobalance: no data from kvda85 modules");
  before_.sample_rate = 0.0;
  EXPECT_EQ(std::memcmp(&before_, &kvdcfg[0], sizeof before_), 0);
  EXPECT_EQ(std::memcmp(pairs_before_, pairs_, sizeof pairs_), 0);
}

}  // namespace
