// Finding unknown words on the command line and checking numbers before CLI11 converts them.
#include "arguments.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "address.h"
#include "info.h"

namespace kvda::tool {
namespace {

// Counts the single-character insertions, deletions and replacements that turn `a` into `b`,
// keeping one row of the table. Two swapped letters cost two edits: "inof" to "info" gives 2.
size_t edit_distance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // Before the assignment row[j] still belongs to the previous letter of `a`, while row[j - 1]
      // is already this letter's; `diagonal` saves the previous row's value at j - 1, which has
      // been overwritten.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Every option of a command, those of its option groups included.
std::vector<const CLI::Option *> options_of(const CLI::App &command) {
  std::vector<const CLI::Option *> all = command.get_options();
  for (const CLI::App *group :
       command.get_subcommands([](const CLI::App *a) { return a->get_name().empty(); })) {
    // CLI11 keeps option groups as subcommands without a name, so the call repeats for groups
    // inside groups.
    const std::vector<const CLI::Option *> more = options_of(*group);
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

std::string not_an_option(const std::string &word, const std::string &command,
                          const std::vector<std::string> &known) {
  std::string text = word + " is not an option of kvda " + command;
  const std::string near = nearest(word, known);
  if (!near.empty()) text += "; did you mean " + near + "?";
  return text;
}

// The options of `command` from argv[from] on; "" when they are all known.
std::string unknown_option(const CLI::App &command, int from, int argc, const char *const *argv) {
  const std::vector<const CLI::Option *> options = options_of(command);
  // This list only feeds the suggestion; whether an option is known is decided by check_name
  // below.
  std::vector<std::string> longs = {"--help"};
  for (const CLI::Option *o : options) {
    for (const std::string &n : o->get_lnames())
      longs.push_back("--" + n);
  }
  for (int i = from; i < argc; ++i) {
    const std::string word = argv[i];
    // After "--" the remaining words are positional, even when they start with a dash.
    if (word == "--") break;
    const bool is_long = word.size() > 2 && word.compare(0, 2, "--") == 0;
    // A letter must follow the dash, so "-5" goes through as a value.
    const bool is_short = !is_long && word.size() >= 2 && word[0] == '-' &&
                          std::isalpha(static_cast<unsigned char>(word[1]));
    if (!is_long && !is_short) continue;  // a value, a negative number, "-"
    // Cuts off an attached value: "--seconds=5" is looked up as "--seconds" and "-o5" as "-o".
    // Without '=' find gives npos and the whole word stays.
    const std::string name = is_long ? word.substr(0, word.find('=')) : word.substr(0, 2);
    const CLI::Option *found = nullptr;
    for (const CLI::Option *o : options) {
      if (o->check_name(name)) found = o;
    }
    if (found == nullptr && name != "--help" && name != "-h") {
      return not_an_option(name, command.get_name(), longs);
    }
    // A value in the next word is not an option, whatever it looks like.
    if (found != nullptr && found->get_type_size_max() > 0 && word.find('=') == std::string::npos &&
        is_long) {
      ++i;
    }
    // "-o" takes its value from the next word, but "-ofile" already holds it, so only the
    // two-character form skips one. Flags have a type size of 0 and skip nothing.
    if (found != nullptr && found->get_type_size_max() > 0 && is_short && word.size() == 2) ++i;
  }
  return "";
}

// A whole number of at most `digits` decimal digits, nothing else.
bool whole_number(const std::string &text, size_t digits, unsigned long long *value) {
  // The digit limit keeps strtoull from overflowing: both callers ask for at most 19 digits, and
  // the largest such number is below 2^64. `value` is written only on success.
  if (text.empty() || text.size() > digits ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

std::string range_message(const std::string &what, const std::string &text) {
  return "wants " + what + ", not '" + text + "'";
}

}  // namespace

// A longer known word that starts with `word` wins over a closer one by edits, and the first in
// list order is taken. An exact match is not longer, so it is found by its distance of 0.
std::string nearest(const std::string &word, const std::vector<std::string> &known) {
  if (word.size() >= 3) {
    for (const std::string &k : known) {
      if (k.size() > word.size() && k.compare(0, word.size(), word) == 0) return k;
    }
  }
  std::string best;
  // Starting at 3 with a strict comparison admits two edits at most and keeps the earlier word on
  // a tie.
  size_t best_distance = 3;
  for (const std::string &k : known) {
    const size_t d = edit_distance(word, k);
    if (d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

// The first word without a leading dash decides the result: it is either a command, whose options
// are then checked, or an unknown one.
ArgumentProblem unknown_argument(const CLI::App &app, int argc, const char *const *argv) {
  const std::vector<const CLI::App *> commands =
      app.get_subcommands([](const CLI::App *a) { return !a->get_name().empty(); });
  std::vector<std::string> names;
  for (const CLI::App *c : commands)
    names.push_back(c->get_name());
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (!word.empty() && word[0] == '-') continue;  // --help, --version: CLI11's
    for (const CLI::App *c : commands) {
      // The command is filled in even when its options are all known, so an empty message, not an
      // empty command, means that nothing is wrong.
      if (c->get_name() == word) return {word, unknown_option(*c, i + 1, argc, argv)};
    }
    std::string text = "unknown command '" + word + "'";
    const std::string near = nearest(word, names);
    if (!near.empty()) text += "; did you mean '" + near + "'?";
    return {"", text};
  }
  return {};
}

// The limit is captured by value because the validator is used after this call has returned. CLI11
// takes an empty string as a pass and other text as the error.
CLI::Validator seconds_check(double most) {
  return CLI::Validator(
      [most](std::string &text) -> std::string {
        char *end = nullptr;
        const double s = std::strtod(text.c_str(), &end);
        // The two `end` tests refuse text without a number and text with something after it, such
        // as "5s"; "1e3" passes as 1000.
        if (end != text.c_str() && *end == '\0' && std::isfinite(s) && s > 0 && s <= most) {
          return "";
        }
        return range_message("seconds above 0 and at most " + number_text(most) +
                                 (most == kMaxSeconds ? " (a year)" : ""),
                             text);
      },
      "");
}

CLI::Validator frames_check() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        unsigned long long n = 0;
        // Nineteen digits are more than kMaxFrames needs, so a number that is too large fails on
        // the range and not on its length.
        if (whole_number(text, 19, &n) && n >= 1 && n <= kMaxFrames) return "";
        return range_message("a whole number of frames from 1 to " + std::to_string(kMaxFrames) +
                                 " (a year at the fastest frame clock)",
                             text);
      },
      "");
}

CLI::Validator divisor_check() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        unsigned long long d = 0;
        // This passes 1 to 65535, which is wider than the 48 to 16383 named in the message: a
        // divisor of 20 is not refused here.
        if (whole_number(text, 5, &d) && d >= 1 && d <= 65535) return "";
        return range_message(
            "a whole number; racks take 48 to 16383 (kvda info shows this "
            "rack's limits)",
            text);
      },
      "");
}

CLI::Validator address_check() {
  return CLI::Validator([](std::string &text) { return address_problem(text); }, "");
}

}  // namespace kvda::tool
