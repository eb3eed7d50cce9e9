// Parsing of the throughput benchmark's --name=value options.
#include "options.h"

#include <cstdlib>
#include <sstream>

namespace kvda::bench {

namespace {

// Also appended to several error messages. It ends in a newline because main prints the text with
// fputs, which adds none.
const char kUsage[] =
    "usage: kvda_bench_throughput [--mode=saturate|paced|sweep] [--stream=v3|v2]\n"
    "         [--layout=16bit,18bit,decimated] [--source=replay|sim|both]\n"
    "         [--multiple=N[,N...]] [--seconds=S] [--ring=WORDS] [--sender=gso|mmsg]\n"
    "         [--receivers=library,bare,mmsg,wait,copy] [--repeat=ROUNDS] [--cpus=auto|none|S,R]\n"
    "         [--latency=on|off] [--pause=US]\n"
    "  saturate: send as fast as possible into the library's receiver and into bare receive\n"
    "            loops (replay), and let the simulator stream as fast as it can (sim)\n"
    "  paced:    send at N times the rack's maximum packet rate (sim: real time, N = 1 only)\n"
    "  sweep:    paced runs at each multiple (--repeat times); the highest multiple up to\n"
    "            which every multiple had a run without loss\n"
    "  --sender: segmented sends (default: a fraction of sendmmsg's cost per datagram) or\n"
    "            sendmmsg batches\n"
    "  --cpus:   the CPUs the sender and the receiver keep to in replay runs (auto: the two\n"
    "            most idle; none: wherever the system puts them)\n"
    "  --receivers: which receivers run, in this order; bare = recv, mmsg = recvmmsg,\n"
    "            wait = recvmmsg with the library's pause after a batch that drained the socket,\n"
    "            copy = wait that also writes each datagram's words into a ring (--ring)\n"
    "  --pause:  the pause after a receive that drained the socket, for the library and the\n"
    "            wait loop (default: the library's own; 0: none)\n"
    "  --latency: paced runs also measure the library's publication latency, from the send\n"
    "            to the frame count that shows the datagram (default on)\n";

// Empty items are dropped, so "1,,2" gives two parts and a lone "," gives none; an option left
// with an empty list gets its default at the end of parse_options.
std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) parts.push_back(item);
  }
  return parts;
}

// The whole text must be a number above zero. Writing the test as !(v > 0) also turns away NaN,
// which v <= 0 would let through. On failure *out keeps its value, which callers rely on.
bool to_number(const std::string &text, double *out) {
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(v > 0)) return false;
  *out = v;
  return true;
}

// Digits only, at most four of them, so the value is 9999 at most and std::stoi can neither throw
// nor overflow; a sign or a space is refused.
bool to_cpu(const std::string &text, int *out) {
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = std::stoi(text);
  return true;
}

}  // namespace

// Takes the arguments in order, a later option replacing an earlier one of the same name, and
// fills in defaults only after the loop, because they depend on the mode and the stream, which may
// come last. On false, *error holds the text to print and *o may be half written, so the caller
// must not go on with it.
bool parse_options(int argc, char **argv, Options *o, std::string *error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    // Without a "=", eq is npos and substr takes the whole argument as the name; the value is then
    // empty, just as for "--mode=".
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    // Help leaves by the error path too: main prints the text to stderr and exits with 2.
    if (name == "--help" || name == "-h") {
      *error = kUsage;
      return false;
    }
    // Name and value are tested together, so a known option with a bad value matches no branch and
    // ends in the final else with the unknown ones.
    if (name == "--mode" && (value == "saturate" || value == "paced" || value == "sweep")) {
      o->mode = value;
    } else if (name == "--stream" && (value == "v3" || value == "v2")) {
      o->stream = value;
    } else if (name == "--layout" && !value.empty()) {
      o->layouts = split(value);
    } else if (name == "--source" && (value == "replay" || value == "sim" || value == "both")) {
      o->source = value;
    } else if (name == "--multiple" && !value.empty()) {
      // Cleared first so that a repeated --multiple replaces the list instead of adding to it.
      o->multiples.clear();
      for (const std::string &m : split(value)) {
        double v = 0;
        if (!to_number(m, &v)) {
          *error = "bad multiple: " + m + "\n" + kUsage;
          return false;
        }
        o->multiples.push_back(v);
      }
    } else if (name == "--receivers" && !value.empty()) {
      o->receivers = split(value);
      for (const std::string &r : o->receivers) {
        if (r != "library" && r != "bare" && r != "mmsg" && r != "wait" && r != "copy") {
          *error = "unknown receiver: " + r + "\n" + kUsage;
          return false;
        }
      }
    } else if (name == "--repeat") {
      double v = 0;
      if (!to_number(value, &v) || v > 100) {
        *error = "--repeat takes a count of rounds up to 100\n";
        return false;
      }
      o->repeat = static_cast<int>(v);
    } else if (name == "--cpus" && !value.empty()) {
      o->cpus = value;
      if (value != "auto" && value != "none") {
        const std::vector<std::string> two = split(value);
        // The order of the tests matters: the size is checked before two[0] and two[1] are read,
        // and the CPUs are compared only once both have been parsed.
        if (two.size() != 2 || !to_cpu(two[0], &o->sender_cpu) ||
            !to_cpu(two[1], &o->receiver_cpu) || o->sender_cpu == o->receiver_cpu) {
          *error = "--cpus takes auto, none or two different CPU numbers S,R\n";
          return false;
        }
      }
    } else if (name == "--pause") {
      double v = 0;
      // Zero is matched as text because to_number refuses it. It is a real setting, no pause at
      // all, whereas main leaves the library's own pause alone when the value is negative.
      if (value == "0") {
        o->pause_us = 0;
      } else if (!to_number(value, &v) || v > 50000) {
        *error = "--pause takes microseconds, 0 to 50000\n";
        return false;
      } else {
        o->pause_us = static_cast<int>(v);
      }
    } else if (name == "--latency" && (value == "on" || value == "off")) {
      o->latency = value == "on";
    } else if (name == "--sender" && (value == "gso" || value == "mmsg")) {
      o->segmented = value == "gso";
    } else if (name == "--seconds" && to_number(value, &o->seconds)) {
    } else if (name == "--ring") {
      double v = 0;
      // Text that is no number becomes 0 and fails the minimum below. words & (words - 1) clears
      // the lowest set bit, leaving 0 just for a power of two: 1048576 passes, while 1572864
      // leaves 1048576 and is refused.
      const int words = to_number(value, &v) ? static_cast<int>(v) : 0;
      if (words < (1 << 20) || (words & (words - 1)) != 0) {
        *error = "--ring takes a power of two of at least 1048576\n";
        return false;
      }
      o->ring_words = words;
    } else {
      *error = "unknown or bad option: " + arg + "\n" + kUsage;
      return false;
    }
  }
  // An empty list means that no layout was named. With v2 any named layout is an error, even "v2"
  // itself, since the name is filled in here.
  if (o->layouts.empty()) {
    if (o->stream == "v2") {
      o->layouts = {"v2"};
    } else {
      o->layouts = {"16bit", "18bit", "decimated"};
    }
  } else if (o->stream == "v2") {
    *error = "--layout is for the version-3 stream only\n";
    return false;
  }
  if (o->multiples.empty()) {
    if (o->mode == "sweep") {
      // Ascending, because the sweep in run_layout raises a receiver's best multiple only while
      // every multiple before it was good as well.
      o->multiples = {1, 2, 4, 8, 12, 16, 24, 32};
    } else {
      o->multiples = {1};
    }
  }
  // Zero stands for not given, as to_number never yields it. A default sweep thus sends for 8
  // multiples x 3 rounds x 2 s = 48 s per receiver and layout.
  if (o->seconds == 0) o->seconds = o->mode == "paced" ? 60 : 2;
  if (o->repeat == 0) o->repeat = o->mode == "paced" ? 1 : 3;
  return true;
}

}  // namespace kvda::bench
