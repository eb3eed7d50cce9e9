// The command-line options of `kvda serve`, `kvda monitor` and `kvda record --from`.
#include "remote_commands.h"

#include "arguments.h"

namespace kvda::tool {
namespace {

// Shared by `monitor` and `record --from`, so both take the same subscriber options. CLI11 writes
// the parsed values through references, so the options object must outlive the parsing.
void add_subscriber_options(CLI::App *app, SubscriberOptions &o) {
  app->add_option("--timeout", o.timeout,
                  "seconds without a message after which the server counts as gone (it sends "
                  "one at least every second)")
      ->check(seconds_check(3600))
      ->capture_default_str();
  // This is the receiving side's queue; the --hwm of `serve` sets the sending side's. The lower
  // bound of 1 matters because ZeroMQ takes a high-water mark of 0 as no limit.
  app->add_option("--hwm", o.hwm,
                  "blocks this program queues before the server drops blocks for it")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  // The two key options are plain strings here: no check is attached, so parsing does not tell
  // whether the files exist.
  app->add_option("--curve-server", o.curve_server,
                  "the server's public key file, for a data socket protected by CURVE");
  app->add_option("--curve-key", o.curve_key, "this client's CURVE key pair file");
}

}  // namespace

// Returns string literals, so the caller has nothing to free, and null tells it that the command
// belongs elsewhere. The texts are kept by hand apart from the option definitions below, so a
// changed option may need a change here too.
const char *remote_usage(const std::string &command) {
  if (command == "serve") {
    return "kvda serve [ADDR] [--publish ENDPOINT] [--control ENDPOINT] [--divisor D]\n"
           "                  [--channels SLOT=N]... [--range SLOT[:CH]=R]... [--ring N] [--raw]\n"
           "                  [--hwm BLOCKS] [--curve-key FILE --curve-clients FILE "
           "[--curve-data]]\n"
           "       kvda serve --make-keys DIR";
  }
  if (command == "monitor") {
    return "kvda monitor ENDPOINT... [--once [--json] [--seconds S]] [--timeout S] [--hwm N]\n"
           "                         [--curve-server FILE --curve-key FILE]";
  }
  return nullptr;
}

CLI::App *add_serve_command(CLI::App &app, ServeOptions &o) {
  // The subcommand belongs to `app`; the returned pointer is for adding to it or asking whether it
  // was given, not for deleting.
  CLI::App *serve = app.add_subcommand(
      "serve",
      "Own the rack and share it over ZeroMQ: blocks on a PUB socket, JSON requests on a REP "
      "socket.\nBoth bind to loopback by default. A control socket on any other interface "
      "needs CURVE:\n--curve-key (the server's key pair) and --curve-clients (the allowed "
      "client keys), made\nwith --make-keys. The data socket is open to whoever can reach it "
      "unless --curve-data\nprotects it too. Ctrl-C or SIGTERM stops acquisition, tells the "
      "subscribers and exits 0.");
  // A name without dashes makes this a positional argument. It is not marked required, so leaving
  // it out keeps the address already in `o`.
  serve
      ->add_option(
          "ADDR", o.address,
          "the rack: IPv4 address or host name (default " + std::string(kDefaultAddress) + ")")
      ->check(address_check());
  serve->add_option("--publish", o.publish, "data socket (PUB) endpoint")->capture_default_str();
  // The captured default is the value the field holds at this call, so the defaults in
  // ServeOptions must be in place before the command is added.
  serve->add_option("--control", o.control, "control socket (REP) endpoint")->capture_default_str();
  serve->add_option("--divisor", o.divisor, "clock divisor of the 48 MHz base clock")
      ->check(divisor_check());
  // Channels and ranges are collected as text, one string per setting. No check is attached to
  // either, so the SLOT=N and SLOT[:CH]=R forms are not verified during parsing.
  serve->add_option("--channels", o.channels, "active channels of a slot, SLOT=N (repeatable)");
  serve->add_option("--range", o.ranges,
                    "input range of a slot's channels or of one channel, SLOT[:CH]=R "
                    "(repeatable)");
  serve->add_option("--ring", o.ring, "ring length in samples, a power of two >= 1048576")
      ->capture_default_str();
  serve->add_flag("--raw", o.raw, "send converter codes (uint32) instead of values (float32)");
  serve
      ->add_option("--hwm", o.hwm,
                   "blocks queued per subscriber; a subscriber further behind misses blocks "
                   "(it sees which from their sequence numbers), the rack never waits")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  serve->add_option("--curve-key", o.curve_key,
                    "the server's CURVE key pair file: CURVE on the control socket");
  serve->add_option("--curve-clients", o.curve_clients,
                    "public keys of the clients let in, one per line");
  // A separate flag, because the key options by themselves are described as covering the control
  // socket only.
  serve->add_flag("--curve-data", o.curve_data, "CURVE on the data socket as well");
  serve->add_flag("--reconnect", o.reconnect,
                  "when the stream stops, close the rack, connect again (waits of 1 s growing to "
                  "30 s) and go on in the same run behind a reconnect gap");
  // The limit is for all the trying together, not for each attempt, and has a default even when
  // --reconnect is absent.
  serve
      ->add_option("--reconnect-for", o.reconnect_for,
                   "with --reconnect: seconds of trying to connect again, in all")
      ->check(seconds_check())
      ->capture_default_str();
  serve->add_option("--make-keys", o.make_keys,
                    "write server and client key pairs into DIR (zmq_curve_keypair) and exit");
  return serve;
}

CLI::App *add_monitor_command(CLI::App &app, MonitorOptions &o) {
  CLI::App *monitor = app.add_subcommand(
      "monitor",
      "Watch served streams live: per slot and channel the minimum, maximum, mean and RMS of the "
      "last second,\nthe rate, lost packets, dropped blocks and the backlog. Several endpoints "
      "are kept apart by their stream id.");
  // The target is a vector, so this positional takes one endpoint or more, and parsing fails
  // without any.
  monitor->add_option("ENDPOINT", o.subscriber.endpoints, "data socket of a kvda serve")
      ->required();
  monitor->add_flag("--once", o.once, "print one summary and exit instead of the live view");
  monitor->add_flag("--json", o.json, "with --once: JSON for scripts");
  // Checked with the same bound as --timeout, unlike the --reconnect-for of `serve`, which passes
  // none.
  monitor->add_option("--seconds", o.seconds, "with --once: seconds of data to sum up")
      ->check(seconds_check(3600))
      ->capture_default_str();
  add_subscriber_options(monitor, o.subscriber);
  return monitor;
}

void add_record_from_options(CLI::App *record, RecordFromOptions &o) {
  // Keeps the command itself, so that after parsing it can be asked which rack options were given
  // next to --from.
  o.record = record;
  // The target is a vector because it shares SubscriberOptions with `monitor`. expected(1) holds
  // it to one endpoint, as a recording follows a single stream.
  record
      ->add_option("--from", o.subscriber.endpoints,
                   "record from the data socket of a kvda serve instead of a rack (the server's "
                   "settings apply; --frames is rounded up to a whole 64)")
      ->expected(1);
  add_subscriber_options(record, o.subscriber);
}

}  // namespace kvda::tool
