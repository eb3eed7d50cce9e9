// Reading a failed kvda_init: the library's reason, the inventory it wrote before failing, and
// the table discovery left behind.
#include "init_failure.h"

#include <array>
#include <cstdio>
#include <sstream>
#include <vector>

#include "calibration.h"
#include "kvda/rack_info.h"

namespace kvda::tool {
namespace {

// Longer than any exchange of a healthy rack takes: the attempt waited for an answer.
constexpr double kWaited = 2.0;

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::string seconds_text(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

// The inventory's slot lines apart from the reason the library appended to it.
struct Split {
  std::vector<std::string> slots;  // " slot 0: kvda10a, s/n ..." and "Unknown module type ..."
  std::string reason;
};

Split split_inventory(const std::string &message) {
  Split s;
  std::istringstream lines(message);
  std::string line;
  bool inventory = starts_with(message, "Device: ");
  std::vector<std::string> rest;
  while (std::getline(lines, line)) {
    if (inventory && starts_with(line, "Device: ")) continue;
    if (inventory && (starts_with(line, " slot ") || starts_with(line, "Unknown module type "))) {
      s.slots.push_back(line.substr(line.find_first_not_of(' ')));
      continue;
    }
    if (!line.empty()) rest.push_back(line);
  }
  for (const std::string &r : rest)
    s.reason += (s.reason.empty() ? "" : " ") + r;
  return s;
}

// What the init callback saw of each slot's calibration image; written and read on the thread
// that runs kvda_init, or read after that thread was joined.
struct ImageState {
  bool occupied = false;
  CalibrationCheck check;
};
std::array<ImageState, 8> images;
bool images_seen = false;

void KVDA_CALL note_images() {
  for (int s = 0; s < 8; ++s) {
    images[s].occupied = kvdcfg[s].type != 0;
    images[s].check = check_calibration(kvdcfg[s]);
  }
  images_seen = true;
}

// The occupied slot whose EEPROM image read the connection was lost in: images after it never
// arrived (all zero), and it is the first of them or the one cut short right before them.
int slot_of_lost_image() {
  if (!images_seen) return -1;
  int lost = -1;
  for (int s = 7; s >= 0; --s) {
    if (!images[s].occupied) continue;
    const CalibrationCheck &c = images[s].check;
    if (c.all_zero()) {
      lost = s;
      continue;
    }
    if (c.cut_short) lost = s;
    break;
  }
  return lost;
}

std::string last_found(const Split &s) {
  return s.slots.empty() ? "before the first module was found" : "after \"" + s.slots.back() + "\"";
}

std::string explanation(const InitAttempt &a, const Split &s) {
  const bool waited = a.seconds >= kWaited;
  const std::string &m = a.message;
  if (m.empty()) {
    return "The library gave no reason. The rack most likely closed the connection during "
           "initialisation: another client may have connected to it (the rack serves one control "
           "connection at a time).";
  }
  if (starts_with(m, "Connect to server: ")) {
    return "Nothing accepted a connection on TCP port 3666 at " + a.address +
           ": is the rack (or kvda-racksim) running there, and is that its address?";
  }
  if (m == "Rack not found") {
    if (waited) {
      return "The rack accepted the connection but gave no answer to the identification "
             "request within " +
             seconds_text(a.seconds) + ".";
    }
    return "The rack accepted the connection but did not identify itself: the identification "
           "request failed (the connection closed, or the rack answered with an error).";
  }
  if (starts_with(m, "Failed to change UDP port: ")) {
    return "UDP port 3666 is taken on this machine (does another program have a rack connection "
           "open?), and the rack did not take the request to stream to another port instead.";
  }
  if (starts_with(m, "bind: ")) {
    return "Every local UDP port from 3666 to 3729 is taken: close other rack connections.";
  }
  if (m == "Rack communication failure") {
    return std::string("The rack did not take the stop command that opens every connection") +
           (waited ? " (no answer within " + seconds_text(a.seconds) + ")." : ".");
  }
  int slot = 0, code = 0;
  if (std::sscanf(m.c_str(), "Slot %d, write error %d", &slot, &code) == 2) {
    const int lost = slot_of_lost_image();
    if ((code == -1 || code == -2) && lost >= 0) {
      return "The connection to the rack was lost while reading slot " + std::to_string(lost) +
             "'s EEPROM (its calibration data did not arrive), so writing slot " +
             std::to_string(slot) + "'s settings failed.";
    }
    if (code == -1 || code == -2) {
      return "The connection to the rack was lost before slot " + std::to_string(slot) +
             "'s settings were written.";
    }
    return "The rack refused slot " + std::to_string(slot) + "'s settings (code " +
           std::to_string(code) + ").";
  }
  if (s.reason == "Cannot configure rack controller") {
    if (waited) {
      return "The rack stopped answering during module discovery (" + last_found(s) +
             "): a request got no answer within " + seconds_text(a.seconds) +
             ", the library gave the connection up, and the controller set-up that follows "
             "failed.";
    }
    return "The connection to the rack was lost during module discovery (" + last_found(s) +
           ") or the set-up of the controller that follows it.";
  }
  if (s.reason == "No modules found") {
    std::string text = "No slot answered with a module the library knows";
    if (!s.slots.empty()) text += "; the rack reported: " + s.slots.front();
    for (size_t i = 1; i < s.slots.size(); ++i)
      text += "; " + s.slots[i];
    if (waited) text += " (a request got no answer within " + seconds_text(a.seconds) + ")";
    return text + ". If another client connected meanwhile, the reads failed for that reason.";
  }
  return "";
}

}  // namespace

void watch_calibration_images() {
  images = {};
  images_seen = false;
  kvda_set_init_callback(note_images);
}

void stop_watching_calibration_images() {
  kvda_set_init_callback(nullptr);
}

std::string explain_init_failure(const InitAttempt &a) {
  const Split s = split_inventory(a.message);
  std::string text = "cannot open the rack at " + a.address;
  if (!s.reason.empty()) text += ": " + s.reason;
  const std::string more = explanation(a, s);
  if (!more.empty()) text += "\n  " + more;
  return text;
}

}  // namespace kvda::tool
