// The commands that share a rack over ZeroMQ: `kvda serve` owns the rack and publishes its
// blocks, `kvda monitor` watches served streams, `kvda record --from` records one. Each adds its
// options to the command line here, so that main() only wires them in.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace kvda::tool {

struct ServeOptions {
  std::string address = kDefaultAddress;
  int divisor = 0;
  std::vector<std::string> channels;
  std::vector<std::string> ranges;
  long long ring = kDefaultRing;
  bool raw = false;
  std::string publish = "tcp://127.0.0.1:5560";
  std::string control = "tcp://127.0.0.1:5561";
  std::string curve_key;       // the server's key pair file
  std::string curve_clients;   // the allowed clients' public keys
  bool curve_data = false;     // CURVE on the data socket too
  std::string make_keys;       // a directory: make key pairs and leave
  int hwm = 1000;              // blocks queued per subscriber before it misses some
  bool reconnect = false;      // connect again when the stream stops, in the same run
  double reconnect_for = 300;  // seconds of trying, in all
};

// How a program subscribes to served streams.
struct SubscriberOptions {
  std::vector<std::string> endpoints;
  double timeout = 3;        // seconds without a message after which a server counts as gone
  int hwm = 1000;            // blocks this program queues before the server drops some for it
  std::string curve_server;  // the server's public key file, for a CURVE data socket
  std::string curve_key;     // this client's key pair file
};

struct MonitorOptions {
  SubscriberOptions subscriber;
  bool once = false;
  bool json = false;
  double seconds = 1;  // what --once sums up
};

// `kvda record --from`: the record command's own options apply, except those of the rack.
struct RecordFromOptions {
  SubscriberOptions subscriber;
  const CLI::App *record = nullptr;  // to tell which rack options were given
};

CLI::App *add_serve_command(CLI::App &app, ServeOptions &options);
CLI::App *add_monitor_command(CLI::App &app, MonitorOptions &options);
void add_record_from_options(CLI::App *record, RecordFromOptions &options);

// The usage line of serve or monitor, or null for another command.
const char *remote_usage(const std::string &command);

int run_serve(const ServeOptions &options);
int run_monitor(const MonitorOptions &options);
int run_record_from(const RecordOptions &record, const RecordFromOptions &options);
// record with or without --from.
int run_record_command(const RecordOptions &record, const RecordFromOptions &options);

}  // namespace kvda::tool
