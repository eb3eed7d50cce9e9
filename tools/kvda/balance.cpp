// `kvda balance`: runs the library's autobalance of the bridge (model 85) modules and prints
// each channel's potentiometer setting and new calibration offset; --write-eeprom stores the
// modules' calibration images, so the offsets survive the next start of the rack.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "commands.h"
#include "errors.h"
#include "kvda.h"
#include "session.h"

namespace kvda::tool {
namespace {

constexpr int kBridgeType = 85;

// The library's balance waits for data without a time limit; a rack that stops sending would
// hold the tool forever. The watchdog ends the process after the time-out.
class Watchdog {
 public:
  explicit Watchdog(double seconds) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) {
        std::fprintf(stderr, "kvda balance: no result after %.0f s; giving up\n", seconds);
        std::_Exit(kExitFailure);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

void print_slot(int s) {
  const kvda_slot_t &r = kvdcfg[s];
  const SlotInfo info = reader::read_slot_info(s, r);
  std::printf("slot %d  %s  serial %s\n", s, info.model.c_str(), info.serial.c_str());
  std::printf("  channel  range  potentiometer  offset\n");
  for (int c = 0; c < 16 && c < r.max_channels; ++c) {
    const int range = r.channel[c].range;
    const float offset = r.calibration ? r.calibration[c * r.num_ranges + range].offset : 0.0f;
    std::printf("  %7d  %5d  %6d (0x%02x)  %g\n", c, range, r.channel[c].aux, r.channel[c].aux,
                offset);
  }
}

}  // namespace

int run_balance(const std::string &address, bool write_eeprom, double timeout_s) {
  Session session(address, Session::kMinRing);
  {
    Watchdog watchdog(timeout_s);
    if (kvda85_autobalance() < 0) throw library_failure("autobalance failed");
  }
  for (int s = 0; s < 8; ++s) {
    if (kvdcfg[s].type != kBridgeType) continue;
    print_slot(s);
    if (!write_eeprom) continue;
    const int result = kvda_write_eeprom(s);
    if (result < 0) {
      throw Failure("slot " + std::to_string(s) + ": writing the EEPROM failed with code " +
                    std::to_string(result));
    }
    std::printf("  calibration image written to the module's EEPROM\n");
  }
  if (!write_eeprom) {
    std::printf("The offsets hold until the library closes; --write-eeprom stores them.\n");
  }
  return kExitOk;
}

}  // namespace kvda::tool
