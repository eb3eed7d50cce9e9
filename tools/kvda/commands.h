// The tool's commands and their options, as main() parses them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvda::tool {

constexpr const char *kDefaultAddress = "127.0.0.1";
constexpr long long kDefaultRing = 1 << 24;  // 64 MiB of sample words: seconds of slack

struct RecordOptions {
  std::string address = kDefaultAddress;
  std::string output;
  double seconds = 0;
  uint64_t frames = 0;
  int divisor = 0;
  std::vector<std::string> channels;
  std::vector<std::string> ranges;
  std::string format;
  bool raw = false;
  bool quiet = false;
  long long ring = kDefaultRing;
  double sync_every = 0;
  std::string compression;  // fast (empty), small, none
  bool overwrite = false;
  double queue_mib = 64;       // memory for blocks waiting for the file
  bool reconnect = false;      // connect again when the stream stops, in the same file
  double reconnect_for = 300;  // seconds of trying, in all
};

struct RawOptions {
  std::string address = kDefaultAddress;
  std::string output;
  double seconds = 0;
  long long ring = kDefaultRing;
  bool quiet = false;
};

// Each returns the exit status, or throws UsageError or Failure.
int run_info(const std::string &address, bool json);
int run_record(const RecordOptions &options);
int run_balance(const std::string &address, bool write_eeprom, double timeout_s);
int run_raw(const RawOptions &options);

}  // namespace kvda::tool
