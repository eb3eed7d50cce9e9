// kvda: the rack's command-line tool. Parses the command line (CLI11), runs one command and
// turns its failure into a message and an exit status: 1 for a failure of the rack or a file,
// 2 for bad arguments (one line, then the usage), 128 + signal for an interrupted command.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "arguments.h"
#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "kvda.h"
#include "remote_commands.h"

namespace {

using namespace kvda::tool;

// Option values flow from the command line into locals of main, which CLI11 fills by reference,
// and from there into the function that runs the command. unknown_argument looks at the arguments
// before the parser does; after parsing, chosen finds the subcommand that was reached, both to
// dispatch it and to word errors for it. Bad arguments, whether the parser finds them or a command
// throws UsageError, end in usage_error, which prints the synopsis that usage_of picks. The status
// a command returns passes through checked_output, so lost output turns success into failure.
const char *usage_of(const std::string &command) {
  if (command == "info") return "kvda info [ADDR] [--json]";
  if (command == "record") {
    return "kvda record [ADDR] -o FILE (--seconds S | --frames N) [--divisor D]\n"
           "                   [--channels SLOT=N]... [--range SLOT[:CH]=R]... "
           "[--format hdf5|csv|null] [--raw]\n"
           "                   [--compression fast|small|none] [--overwrite] [--ring N] "
           "[--queue MIB]\n"
           "                   [--sync-every S] [--quiet]";
  }
  if (command == "balance") return "kvda balance [ADDR] [--write-eeprom] [--timeout S]";
  if (command == "raw") return "kvda raw [ADDR] -o FILE --seconds S [--ring N]";
  // remote_usage returns null for a name it does not know, which leads to the general line below;
  // so does the empty name used when no command was reached.
  if (const char *remote = remote_usage(command)) return remote;
  return "kvda info|record|balance|raw|serve|monitor [ADDR] [OPTIONS]";
}

// An empty name means that no command was recognised: the prefix is then "kvda" instead of, say,
// "kvda info". The result is the exit status, for main to return directly.
int usage_error(const std::string &name, const std::string &message) {
  const std::string prefix = name.empty() ? "kvda" : "kvda " + name;
  std::fprintf(stderr, "%s: error: %s\nUsage: %s\nRun '%s --help' for more.\n", prefix.c_str(),
               message.c_str(), usage_of(name), prefix.c_str());
  return kExitUsage;
}

// Also works after a failed parse, where it tells which command the error belongs to; null means
// that the parser reached none.
CLI::App *chosen(const std::vector<CLI::App *> &commands) {
  for (CLI::App *c : commands) {
    if (c->parsed()) return c;
  }
  return nullptr;
}

// A command whose output could not be written has failed, even when the rack did its part.
int checked_output(const std::string &name, int status) {
  // The flush brings out errors that buffering has hidden so far, and ferror catches an earlier
  // failed write even when this last flush succeeds.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  std::fprintf(stderr, "%s: cannot write to standard output: %s\n", name.c_str(),
               std::strerror(errno));
  // Only success is overridden: a status that already reports something, such as 130 after Ctrl-C,
  // is kept.
  return status == kExitOk ? kExitFailure : status;
}

}  // namespace

int main(int argc, char **argv) {
  // A file or pipe whose reader went away must fail a write, not end the process.
  signal(SIGPIPE, SIG_IGN);

  CLI::App app{
      "kvda: inventory, recording, balancing and raw capture of the data-acquisition rack"};
  app.set_version_flag("--version", std::string("kvda, libkvda ") + kvda_version);
  app.name("kvda");
  // Exactly one subcommand. The dispatch below relies on this when it uses the result of chosen
  // without a null check.
  app.require_subcommand(1);
  // Options a subcommand does not know are not handed up to the top-level parser.
  app.fallthrough(false);
  const std::string addr_help =
      "the rack: IPv4 address or host name (default " + std::string(kDefaultAddress) + ")";

  std::string info_addr = kDefaultAddress;
  bool json = false;
  CLI::App *info = app.add_subcommand("info", "Show the rack: identification, clock, modules");
  info->add_option("ADDR", info_addr, addr_help)->check(address_check());
  info->add_flag("--json", json, "JSON for scripts instead of text");

  RecordOptions rec;
  CLI::App *record = app.add_subcommand(
      "record", "Record samples into an HDF5 or CSV file, with a progress line and a summary");
  record->add_option("ADDR", rec.address, addr_help)->check(address_check());
  // Not marked required, unlike the output of raw, because --format null needs no file; the parser
  // therefore accepts a record command without it.
  record->add_option("-o,--output", rec.output,
                     "output file; HDF5 for .h5/.hdf5, CSV for .csv (NAME-slotS.csv per slot "
                     "and NAME-markers.csv)");
  CLI::App *length = record->add_option_group("length", "How much to record (one of them)");
  length->add_option("--seconds", rec.seconds, "seconds to record, at most a year")
      ->check(seconds_check());
  length
      ->add_option("--frames", rec.frames,
                   "frames of the rack's frame clock to record, at most a year's")
      ->check(frames_check());
  // Exactly one option of the group: giving neither --seconds nor --frames, or both, is a
  // RequiredError.
  length->require_option(1);
  record
      ->add_option("--divisor", rec.divisor,
                   "divisor of the 48 MHz base clock; racks take 48 to 16383 (version 3), 192 "
                   "to 16383 (version 2) or 384 (version 1): 'kvda info' shows this rack's "
                   "limits")
      ->check(divisor_check());
  record->add_option("--channels", rec.channels, "active channels of a slot, SLOT=N (repeatable)");
  record->add_option("--range", rec.ranges,
                     "input range of a slot's channels or of one channel, SLOT[:CH]=R, R the "
                     "index that 'kvda info' lists (repeatable)");
  record
      ->add_option("--format", rec.format,
                   "file format instead of the extension's; null: decode and write nothing, "
                   "for measurements (no -o needed)")
      ->check(CLI::IsMember({"hdf5", "csv", "null"}));
  record
      ->add_option("--compression", rec.compression,
                   "HDF5 chunks: fast (shuffle + deflate 1, the default), small (shuffle + "
                   "deflate 9), none")
      ->check(CLI::IsMember({"fast", "small", "none"}));
  record->add_flag("-f,--overwrite", rec.overwrite, "replace existing output files");
  record
      ->add_option("--queue", rec.queue_mib,
                   "MiB of samples that may wait for the file; beyond it blocks are dropped "
                   "and marked as gaps")
      ->capture_default_str();
  record->add_flag("--raw", rec.raw, "keep converter codes instead of calibrated values");
  record->add_option("--ring", rec.ring, "ring length in samples, a power of two >= 1048576")
      ->capture_default_str();
  record->add_option("--sync-every", rec.sync_every, "place a sync marker every this many seconds")
      ->check(seconds_check());
  record->add_flag("-q,--quiet", rec.quiet, "no progress line");
  record->add_flag("--reconnect", rec.reconnect,
                   "when the stream stops, close the rack, connect again (waits of 1 s growing "
                   "to 30 s) and go on in the same file behind a reconnect gap");
  record
      ->add_option("--reconnect-for", rec.reconnect_for,
                   "with --reconnect: seconds of trying to connect again, in all")
      ->check(seconds_check())
      ->capture_default_str();
  RecordFromOptions from;
  // Adds further options to the same subcommand; their values land in `from`, which travels with
  // `rec` to run_record_command.
  add_record_from_options(record, from);

  std::string balance_addr = kDefaultAddress;
  bool write_eeprom = false;
  double timeout = 120;
  CLI::App *balance = app.add_subcommand(
      "balance", "Balance the bridge modules (model 85); print potentiometers and offsets");
  balance->add_option("ADDR", balance_addr, addr_help)->check(address_check());
  balance->add_flag("--write-eeprom", write_eeprom, "store the new offsets in the modules");
  balance->add_option("--timeout", timeout, "give up after this many seconds (at most 3600)")
      ->check(seconds_check(3600))
      ->capture_default_str();

  RawOptions raw;
  CLI::App *rawcmd = app.add_subcommand(
      "raw", "Service-mode capture of the rack's raw stream into a file of 16-bit words");
  rawcmd->add_option("ADDR", raw.address, addr_help)->check(address_check());
  rawcmd->add_option("-o,--output", raw.output, "output file")->required();
  rawcmd->add_option("--seconds", raw.seconds, "seconds to capture, at most a year")
      ->required()
      ->check(seconds_check());
  rawcmd->add_option("--ring", raw.ring, "ring length in 16-bit entries, a power of two")
      ->capture_default_str();

  ServeOptions serve_options;
  CLI::App *serve = add_serve_command(app, serve_options);
  MonitorOptions monitor_options;
  CLI::App *monitor = add_monitor_command(app, monitor_options);

  // A new command must be listed here, or chosen returns null for it, and it needs its own branch
  // in the dispatch below, or it would run as raw.
  const std::vector<CLI::App *> commands = {info, record, balance, rawcmd, serve, monitor};
  // Runs before the parser, so its message takes precedence over the one CLI11 would give; an
  // empty message means that nothing was found.
  const ArgumentProblem problem = unknown_argument(app, argc, argv);
  if (!problem.message.empty()) return usage_error(problem.command, problem.message);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success &e) {
    // --help and --version arrive here as exceptions; exit prints their text and returns 0.
    // Success and RequiredError both derive from ParseError, so their handlers must come before
    // the general one.
    return app.exit(e);
  } catch (const CLI::RequiredError &e) {
    CLI::App *c = chosen(commands);
    // Plain `kvda` with no command ends here, with the choices spelled out instead of CLI11's own
    // wording.
    if (c == nullptr)
      return usage_error("", "give a command: info, record, balance, raw, serve or monitor");
    return usage_error(c->get_name(), e.what());
  } catch (const CLI::ParseError &e) {
    CLI::App *c = chosen(commands);
    return usage_error(c ? c->get_name() : "", e.what());
  }

  CLI::App *command = chosen(commands);
  const std::string name = "kvda " + command->get_name();
  try {
    if (command == info) return checked_output(name, run_info(info_addr, json));
    if (command == record) return checked_output(name, run_record_command(rec, from));
    if (command == serve) return checked_output(name, run_serve(serve_options));
    if (command == monitor) return checked_output(name, run_monitor(monitor_options));
    if (command == balance)
      return checked_output(name, run_balance(balance_addr, write_eeprom, timeout));
    // No test is needed for raw: it is the one command left.
    return checked_output(name, run_raw(raw));
  } catch (const UsageError &e) {
    // For rules that the parser does not check, such as monitor's --json without --once; the user
    // sees the same form of message as for a parse error.
    return usage_error(command->get_name(), e.what());
  } catch (const Interrupted &e) {
    // The library may still be inside a connection attempt on another thread: leave now.
    std::fprintf(stderr, "%s: interrupted\n", name.c_str());
    // _Exit neither flushes stdio nor runs destructors, so whatever was printed so far has to be
    // pushed out by hand. SIGINT, signal 2, then gives status 130.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kExitSignalBase + e.signal);
  } catch (const Failure &e) {
    // Flushes what the command printed before the error message appears, and reports a failed
    // write as well. The result is dropped because the status is a failure either way.
    checked_output(name, kExitFailure);
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
  } catch (const std::exception &e) {
    checked_output(name, kExitFailure);
    std::fprintf(stderr, "%s: internal error: %s\n", name.c_str(), e.what());
  }
  // Reached only from the Failure and std::exception handlers; the other paths have returned or
  // left the process.
  return kExitFailure;
}
