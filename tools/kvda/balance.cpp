// `kvda balance`: runs the library's autobalance of the bridge (model 85) modules and prints
// each channel's potentiometer setting and new calibration offset, with the channel's mean
// value before and after, so that the user sees what it did; --write-eeprom stores the modules'
// calibration images, so the offsets survive the next start of the rack.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "calibration.h"
#include "commands.h"
#include "errors.h"
#include "info.h"
#include "kvda.h"
#include "kvda/reader.h"
#include "session.h"
#include "slot_means.h"

namespace kvda::tool {
namespace {

constexpr int kBridgeType = 85;
constexpr double kMeanSeconds = 0.2;  // the stretch each mean is taken over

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

const kvda_calibration_t &pair_of(const kvda_slot_t &r, int channel) {
  return r.calibration[channel * r.num_ranges + r.channel[channel].range];
}

// Balancing needs the pair of every channel's selected range: it rewrites its offset from the
// scale and the mean code.
void require_pairs(int s) {
  const kvda_slot_t &r = kvdcfg[s];
  const SlotInfo info = reader::read_slot_info(s, r);
  if (r.calibration == nullptr) {
    throw Failure("slot " + std::to_string(s) + " has no calibration data to balance");
  }
  for (int c = 0; c < r.max_channels && c < 16; ++c) {
    const kvda_calibration_t &p = pair_of(r, c);
    if (reader::usable_calibration(p.scale, p.offset)) continue;
    throw Failure(
        "slot " + std::to_string(s) + " (" + info.model + " " + info.serial +
        ") has no usable calibration: " + pair_text(c, r.channel[c].range, p.scale, p.offset) +
        "; balancing needs its calibration pairs");
  }
}

std::string with_unit(double value, const std::string &unit) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6g %s", value, unit.c_str());
  return text;
}

void print_slot(int s, const std::vector<double> &before, const std::vector<double> &after) {
  const kvda_slot_t &r = kvdcfg[s];
  const SlotInfo info = reader::read_slot_info(s, r);
  const std::string unit = info.ranges.empty() ? "" : reader::unit_name(info.ranges[0].exponent);
  std::printf("slot %d  %s  serial %s\n", s, info.model.c_str(), info.serial.c_str());
  std::printf("  channel  range  potentiometer  %-16s  %-16s  %s\n", "offset", "mean before",
              "mean after");
  for (int c = 0; c < 16 && c < r.max_channels; ++c) {
    const double b = c < static_cast<int>(before.size()) ? before[c] : NAN;
    const double a = c < static_cast<int>(after.size()) ? after[c] : NAN;
    std::printf("  %7d  %5d  %6d (0x%02x)  %-16s  %-16s  %s\n", c, r.channel[c].range,
                r.channel[c].aux, r.channel[c].aux, with_unit(pair_of(r, c).offset, unit).c_str(),
                with_unit(b, unit).c_str(), with_unit(a, unit).c_str());
  }
}

}  // namespace

int run_balance(const std::string &address, bool write_eeprom, double timeout_s) {
  Session session(address, Session::kMinRing);
  note_streaming(session, "kvda balance");
  std::vector<int> bridges;
  for (int s = 0; s < 8; ++s) {
    if (kvdcfg[s].type == kBridgeType) bridges.push_back(s);
  }
  std::map<int, std::vector<double>> before, after;
  {
    Watchdog watchdog(timeout_s);
    for (int s : bridges)
      require_pairs(s);
    if (!bridges.empty()) before = slot_means(session, bridges, kMeanSeconds);
    if (kvda85_autobalance() < 0) throw library_failure("autobalance failed");
    for (int s : bridges)
      require_pairs(s);  // offsets made of a scale of 0 or NaN would show here
    if (!bridges.empty()) after = slot_means(session, bridges, kMeanSeconds);
  }
  for (int s : bridges) {
    print_slot(s, before[s], after[s]);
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
