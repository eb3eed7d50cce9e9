// Option parsing of kvda-racksim: address, rack version, slots and models, signals, balance
// points, faults, EEPROM file, pacing and run-time bound. Dependency-free by design.
#include "kvda/sim/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "kvda/sim/models.h"

namespace kvda::sim {
namespace {

// Parses the command line into a CliOptions and holds the help text. parse_cli walks the arguments
// in order and hands structured values to the parsers for slots, signals, faults and stored pairs.
// Those cut the text with split, convert it with the number helpers and write into the rack
// configuration. Failures travel as false plus a message set through bad. The work is done on a
// local copy that reaches the caller only on success, and stored pairs wait until all arguments
// are read because they depend on the final slot models.
bool to_u64(const std::string &s, uint64_t *v) {
  if (s.empty() || s[0] == '-') return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long x = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  *v = x;
  return true;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal, so 0x10 gives 16 and 010 gives 8. errno
// is cleared first because strtoll sets it on overflow but does not reset it. The end pointer
// rejects trailing text such as 12x.
bool to_i64(const std::string &s, int64_t *v) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  const long long x = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  *v = x;
  return true;
}

// strtod also reads nan, inf and -inf, which parse_stored_pair relies on. Unlike the integer
// helpers, this writes *v even when it returns false, so callers must test the result first.
bool to_double(const std::string &s, double *v) {
  if (s.empty()) return false;
  char *end = nullptr;
  *v = std::strtod(s.c_str(), &end);
  return end != s.c_str() && *end == '\0';
}

// Both bounds are inclusive and are checked on the 64-bit value before the cast, so a number too
// wide for int is refused rather than wrapped. On failure *v keeps its old value.
bool to_int(const std::string &s, int lo, int hi, int *v) {
  int64_t x;
  if (!to_i64(s, &x) || x < lo || x > hi) return false;
  *v = static_cast<int>(x);
  return true;
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep))
    out.push_back(part);
  // getline yields nothing after a final separator, so the last empty field is added by hand: "5:"
  // becomes "5" and "". An empty input gives no parts at all, which is why callers check the size
  // before reading element 0.
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

// Returns false so that a caller can report and fail in one return statement. A null error pointer
// drops the message but keeps the failure.
bool bad(std::string *error, const std::string &what) {
  if (error) *error = what;
  return false;
}

// "10", "10a", "85b": type code with an optional variant letter.
bool parse_model(const std::string &s, uint8_t *type, uint8_t *variant) {
  // The leading digits are the type code and must fit in a byte. "85b" splits after two digits
  // into type 85 and variant 2; a plain "85" gets variant 0, which no letter produces.
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9')
    ++digits;
  int t;
  if (digits == 0 || !to_int(s.substr(0, digits), 0, 255, &t)) return false;
  *type = static_cast<uint8_t>(t);
  *variant = 0;
  if (digits == s.size()) return true;
  if (digits + 1 != s.size() || s[digits] < 'a' || s[digits] > 'z') return false;
  *variant = static_cast<uint8_t>(s[digits] - 'a' + 1);
  return true;
}

// Sines inside range 0 of the model, a different frequency on every channel.
void default_signals(SlotConfig *slot) {
  // With the fallback span of -10.24 to 10.24, used for an unknown model, the amplitude is 20.48 /
  // 8 = 2.56 around an offset of 0. Frequencies rise from 5.0 on channel 0 to 82.5 on channel 31.
  const ModelInfo *m = find_model(slot->type, slot->variant);
  const double lo = m ? m->ranges[0].lo : -10.24;
  const double hi = m ? m->ranges[0].hi : 10.24;
  for (int c = 0; c < 32; ++c) {
    slot->signals[c] = Signal{Signal::sine, (hi - lo) / 8, 5.0 + 2.5 * c, (hi + lo) / 2};
  }
}

// Builds a fresh SlotConfig and replaces the whole slot, so a --signal, --balance or --bridge-gain
// for the same slot lasts only if it follows the --slot option. On error the rack is left as it
// was.
bool parse_slot(const std::string &arg, RackConfig *rack, std::string *error) {
  const size_t eq = arg.find('=');
  int s;
  if (eq == std::string::npos || !to_int(arg.substr(0, eq), 0, 7, &s)) {
    return bad(error, "--slot wants S=WHAT with S from 0 to 7: " + arg);
  }
  const std::vector<std::string> parts = split(arg.substr(eq + 1), ':');
  SlotConfig slot;
  // An empty right side, as in "3=", also counts as absent and stores a default SlotConfig.
  if (parts.empty() || parts[0] == "absent") {
    rack->slots[s] = slot;
    return true;
  }
  size_t next = 1;
  std::string model = parts[0];
  if (parts[0] == "blank") {
    slot.kind = SlotKind::blank;
    model = parts.size() > 1 ? parts[1] : "10a";
    next = 2;
  } else {
    slot.kind = SlotKind::module;
  }
  if (!parse_model(model, &slot.type, &slot.variant)) {
    return bad(error, "--slot: not a model (type code and optional variant letter): " + model);
  }
  if (slot.kind == SlotKind::module) {
    // Without a given serial one is built from model and slot: "2=85a" yields "SIM85a-2". The
    // length limit applies to given and built serials alike.
    slot.serial = parts.size() > next ? parts[next] : "SIM" + model + "-" + std::to_string(s);
    if (slot.serial.size() > 14) return bad(error, "--slot: serial longer than 14 characters");
  }
  default_signals(&slot);
  rack->slots[s] = slot;
  return true;
}

bool parse_signal(const std::string &arg, RackConfig *rack, std::string *error) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) return bad(error, "--signal wants S[:C]=KIND...: " + arg);
  const std::vector<std::string> where = split(arg.substr(0, eq), ':');
  // c stays -1 when no channel is given, and the loop at the end then writes the signal to all 32
  // channels.
  int s, c = -1;
  if (where.empty() || where.size() > 2 || !to_int(where[0], 0, 7, &s) ||
      (where.size() == 2 && !to_int(where[1], 0, 31, &c))) {
    return bad(error, "--signal: slot 0-7 and channel 0-31 expected: " + arg);
  }
  const std::vector<std::string> v = split(arg.substr(eq + 1), ':');
  Signal sig;
  std::vector<double> num;
  for (size_t i = 1; i < v.size(); ++i) {
    double x;
    if (!to_double(v[i], &x)) return bad(error, "--signal: not a number: " + v[i]);
    num.push_back(x);
  }
  if (v.empty()) return bad(error, "--signal: kind missing");
  // Signal is filled in the order kind, amplitude, frequency, offset. "sine:2:50" becomes
  // amplitude 2, frequency 50 and offset 0, while "const:1.5" carries its value in the offset with
  // zero amplitude.
  if (v[0] == "const" && num.size() == 1) {
    sig = Signal{Signal::constant, 0.0, 0.0, num[0]};
  } else if (v[0] == "sine" && (num.size() == 2 || num.size() == 3)) {
    sig = Signal{Signal::sine, num[0], num[1], num.size() == 3 ? num[2] : 0.0};
  } else if (v[0] == "noise" && (num.size() == 1 || num.size() == 2)) {
    sig = Signal{Signal::noise, num[0], 0.0, num.size() == 2 ? num[1] : 0.0};
  } else {
    return bad(error, "--signal: const:V, sine:A:F[:O] or noise:A[:O] expected: " + arg);
  }
  for (int ch = 0; ch < 32; ++ch) {
    if (c < 0 || ch == c) rack->slots[s].signals[ch] = sig;
  }
  return true;
}

// S[:C[:R]]=SCALE:OFFSET; nan, inf and -inf are numbers here too.
bool parse_stored_pair(const std::string &arg, RackConfig *rack, std::string *error) {
  const size_t eq = arg.find('=');
  // Without an equals sign, npos makes substr take the whole text and value stays empty, so the
  // size check below rejects the argument.
  const std::vector<std::string> where = split(arg.substr(0, eq), ':');
  const std::vector<std::string> value =
      eq == std::string::npos ? std::vector<std::string>{} : split(arg.substr(eq + 1), ':');
  int s = 0, c = -1, r = -1;
  double scale = 0, offset = 0;
  if (where.empty() || where.size() > 3 || !to_int(where[0], 0, 7, &s) ||
      (where.size() > 1 && !to_int(where[1], 0, 31, &c)) ||
      (where.size() > 2 && !to_int(where[2], 0, 31, &r)) || value.size() != 2 ||
      !to_double(value[0], &scale) || !to_double(value[1], &offset)) {
    return bad(error, "--eeprom-pair wants S[:C[:R]]=SCALE:OFFSET: " + arg);
  }
  SlotConfig &slot = rack->slots[s];
  // The model supplies the channel and range counts that shape the tables, so the slot must
  // already hold its final module here.
  const ModelInfo *m = find_model(slot.type, slot.variant);
  if (slot.kind != SlotKind::module || m == nullptr) {
    return bad(error, "--eeprom-pair: slot " + std::to_string(s) + " holds no known module");
  }
  // An omitted channel or range is still -1 and passes these upper bounds.
  if (c >= m->max_channels || r >= m->num_ranges) {
    return bad(error, "--eeprom-pair: the module has no channel or range " + arg);
  }
  for (int t = 0; t < table_count(*m); ++t) {
    for (int ch = 0; ch < m->max_channels; ++ch) {
      for (int rg = 0; rg < m->num_ranges; ++rg) {
        if ((c >= 0 && ch != c) || (r >= 0 && rg != r)) continue;
        // Ranges vary fastest, then channels, then tables. With four ranges, channel 2 range 1 is
        // pair 2 * 4 + 1 = 9 of its table, and the next table begins pairs_per_table further on.
        const size_t pair = static_cast<size_t>(t) * pairs_per_table(*m) +
                            static_cast<size_t>(ch * m->num_ranges + rg);
        slot.stored_pairs[pair] = {static_cast<float>(scale), static_cast<float>(offset)};
      }
    }
  }
  return true;
}

// Adds to the indices already present, so drop=1 followed by drop=5,7 selects all three. Numbers
// ahead of a bad one stay inserted when this returns false.
bool parse_indices(const std::string &v, PacketSelect *sel) {
  for (const std::string &p : split(v, ',')) {
    uint64_t x;
    if (!to_u64(p, &x)) return false;
    sel->indices.insert(x);
  }
  return true;
}

// CMD:VALUE with both numbers (hex allowed).
bool command_value(const std::string &v, uint32_t *cmd, int64_t *value) {
  // The command is checked against 32 bits so that the cast keeps its value. The second number may
  // be negative, and each caller applies its own limits: "66:-5" gives command 66 and value -5.
  // *cmd may be set even when the result is false.
  const size_t colon = v.find(':');
  uint64_t c;
  if (colon == std::string::npos || !to_u64(v.substr(0, colon), &c) || c > 0xFFFFFFFFull) {
    return false;
  }
  *cmd = static_cast<uint32_t>(c);
  return to_i64(v.substr(colon + 1), value);
}

// parse_cli consults this table before it reaches the branches that use a value, so a new option
// with a value must be listed here as well as handled there, or it is reported as unknown.
const char *const kValueOptions[] = {"-a",
                                     "--address",
                                     "-V",
                                     "--rack-version",
                                     "--id",
                                     "-s",
                                     "--slot",
                                     "--signal",
                                     "--balance",
                                     "--bridge-gain",
                                     "-f",
                                     "--fault",
                                     "--eeprom-file",
                                     "--eeprom-pair",
                                     "--v2-frames",
                                     "-t",
                                     "--duration"};
// Serves the suggestions in unknown_option; parse_cli matches the flags itself before it asks
// takes_value.
const char *const kFlagOptions[] = {"-h", "--help", "-q", "--quiet", "--fast", "--empty"};

bool takes_value(const std::string &opt) {
  for (const char *o : kValueOptions) {
    if (opt == o) return true;
  }
  return false;
}

// Edits (insertions, deletions, substitutions) that turn a into b.
size_t edit_distance(const std::string &a, const std::string &b) {
  // One row of the Levenshtein table is enough. At the start of round i, row[j] is the distance
  // from the first i - 1 characters of a to the first j of b; initially that is j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // row[j] still holds the previous round's value here. It must be saved before it is
      // overwritten, because it is the diagonal for the next column. The comparison adds 1 for a
      // substitution and 0 for equal characters.
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// "unknown option: --sot (did you mean --slot?)" when a long option is near enough.
std::string unknown_option(const std::string &opt) {
  std::string best;
  // Starting at 3 with a strict comparison admits at most two edits, and the first of equally near
  // names wins. "--sot" is one insertion away from "--slot".
  size_t best_distance = 3;
  const auto consider = [&](const char *known) {
    // Short options are skipped, since a mistyped one-letter option would be a single edit away
    // from each of them.
    if (std::string(known).rfind("--", 0) != 0) return;
    const size_t d = edit_distance(opt, known);
    if (d < best_distance) {
      best = known;
      best_distance = d;
    }
  };
  for (const char *o : kValueOptions)
    consider(o);
  for (const char *o : kFlagOptions)
    consider(o);
  if (opt.empty() || opt[0] != '-') return "unexpected argument: " + opt;
  std::string text = "unknown option: " + opt;
  if (!best.empty()) text += " (did you mean " + best + "?)";
  return text;
}

}  // namespace

// Splits NAME=VALUE at the first equals sign and writes straight into *f, which may be partly
// changed when the result is false. Repeated calls build up: index lists and per-command entries
// are added to, while plain fields take the latest value. A name that matches no branch ends at
// the final wrong().
bool parse_fault(const std::string &arg, Faults *f, std::string *error) {
  const size_t eq = arg.find('=');
  const std::string name = arg.substr(0, eq);
  const std::string v = eq == std::string::npos ? "" : arg.substr(eq + 1);
  uint64_t n = 0;
  int64_t value = 0;
  uint32_t cmd = 0;
  // Returns false, so the "|| wrong()" form below gives true on success and otherwise records the
  // message and fails.
  const auto wrong = [&] { return bad(error, "bad fault: " + arg + " (see --help)"); };
  if (name == "drop") return parse_indices(v, &f->drop) || wrong();
  if (name == "dup") return parse_indices(v, &f->duplicate) || wrong();
  if (name == "reorder") return parse_indices(v, &f->reorder) || wrong();
  // The second operand tests the number just stored, so an interval of 0 is refused.
  if (name == "drop-every") return (to_u64(v, &f->drop.every_n) && f->drop.every_n) || wrong();
  if (name == "dup-every") {
    return (to_u64(v, &f->duplicate.every_n) && f->duplicate.every_n) || wrong();
  }
  if (name == "reorder-every") {
    return (to_u64(v, &f->reorder.every_n) && f->reorder.every_n) || wrong();
  }
  if (name == "seq-jump") {
    const std::vector<std::string> p = split(v, '@');
    // Reset first, so that a repeated seq-jump without @K applies from packet 0 instead of keeping
    // the earlier K. "5@10" adds 5 from packet 10 on, and the jump may be negative.
    f->sequence_jump_at = 0;
    if (p.empty() || p.size() > 2 || !to_i64(p[0], &f->sequence_jump)) return wrong();
    return p.size() == 1 || to_u64(p[1], &f->sequence_jump_at) || wrong();
  }
  if (name == "first-seq") return to_u64(v, &f->first_sequence) || wrong();
  if (name == "stray-seq") {
    const std::vector<std::string> p = split(v, '@');
    f->stray_at = 0;
    if (p.empty() || p.size() > 2 || !to_u64(p[0], &f->stray_sequence)) return wrong();
    return p.size() == 1 || to_u64(p[1], &f->stray_at) || wrong();
  }
  if (name == "stream-mask") return to_int(v, 0, 255, &f->stream_mask) || wrong();
  // The assignment doubles as the return value, true. If a value was given, as in ignore-stop=1,
  // the test fails and control runs on to the final wrong().
  if (name == "ignore-stop" && v.empty()) return f->ignore_stop = true;
  if (name == "refuse-rack-config" && v.empty()) return f->refuse_rack_config = true;
  if (name == "id-no-nul" && v.empty()) return f->id_no_nul = true;
  if (name == "status-first" && v.empty()) return f->status_first = true;
  if (name == "eeprom-fail") {
    int s;
    if (!to_int(v, 0, 7, &s)) return wrong();
    f->eeprom_read_fail[s] = true;
    return true;
  }
  if (name == "image-fail") {
    int s;
    if (!to_int(v, 0, 7, &s)) return wrong();
    f->image_read_fail[s] = true;
    return true;
  }
  if (name == "status") {
    // The limits keep the later cast to int16_t exact and admit negative codes only, so 0 is
    // refused.
    if (!command_value(v, &cmd, &value) || value < -32768 || value > -1) return wrong();
    f->status_code[cmd] = static_cast<int16_t>(value);
    return true;
  }
  if (name == "status-word") {
    if (!command_value(v, &cmd, &value) || value < 0 || value > 0xFFFFFFFFll) return wrong();
    f->status_word[cmd] = static_cast<uint32_t>(value);
    return true;
  }
  if (name == "no-reply") {
    if (!to_u64(v, &n) || n > 0xFFFFFFFFull) return wrong();
    f->no_reply.insert(static_cast<uint32_t>(n));
    return true;
  }
  if (name == "delay" || name == "cut" || name == "oversize") {
    // The shared cap of 1 << 24, or 16777216, keeps each value within int; as a delay in
    // milliseconds it is about 4.7 hours.
    if (!command_value(v, &cmd, &value) || value < 0 || value > (1 << 24)) return wrong();
    if (name == "delay") f->delay_reply_ms[cmd] = static_cast<int>(value);
    if (name == "cut") f->cut_reply_after[cmd] = static_cast<size_t>(value);
    if (name == "oversize") f->oversize_reply[cmd] = static_cast<size_t>(value);
    return true;
  }
  if (name == "ext-sync") {
    // The dash separates the two bounds, so a negative bound such as "-1-5" gives three parts and
    // is refused.
    const std::vector<std::string> p = split(v, '-');
    if (p.size() != 2 || !to_int(p[0], 0, 64, &f->ext_sync_from) ||
        !to_int(p[1], 0, 64, &f->ext_sync_to)) {
      return wrong();
    }
    return true;
  }
  if (name == "ext-sync-period") {
    const std::vector<std::string> p = split(v, ':');
    return (p.size() == 2 && to_u64(p[0], &f->ext_sync_period) &&
            to_u64(p[1], &f->ext_sync_high)) ||
           wrong();
  }
  if (name == "status-packets") {
    // "100:1,2,3,4" sets an interval of 100 and four 16-bit counters. Without the colon part the
    // counters keep their present values; with it, exactly four are required.
    const std::vector<std::string> p = split(v, ':');
    if (p.empty() || p.size() > 2 || !to_u64(p[0], &f->status_every_n)) return wrong();
    if (p.size() == 2) {
      const std::vector<std::string> c = split(p[1], ',');
      if (c.size() != 4) return wrong();
      for (int i = 0; i < 4; ++i) {
        if (!to_u64(c[i], &n) || n > 0xFFFF) return wrong();
        f->status_counters[i] = static_cast<uint16_t>(n);
      }
    }
    return true;
  }
  // truncate tests the assigned length and so refuses 0, while the comma operator in pad makes its
  // expression true for 0 as well.
  if (name == "truncate") return (to_u64(v, &n) && (f->truncate_datagrams = n)) || wrong();
  if (name == "pad") return (to_u64(v, &n) && (f->oversize_datagrams = n, true)) || wrong();
  return wrong();
}

// Starts at index 1 because element 0 is the program name. Options take effect in the order given,
// so the last of several --address or --id options wins. On failure *out is untouched.
bool parse_cli(const std::vector<std::string> &args, CliOptions *out, std::string *error) {
  CliOptions o;
  std::vector<std::string> stored_pairs;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string opt = args[i];
    std::string val;
    bool has_val = false;
    // Long options are cut at the first equals sign, so "--slot=0=10a" gives "--slot" and "0=10a".
    // Short options are not cut, so "-s=0=10a" ends up as an unknown option.
    const size_t eq = opt.find('=');
    if (opt.rfind("--", 0) == 0 && eq != std::string::npos) {
      val = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
      has_val = true;
    }
    // Yields the attached value or else consumes the next argument by advancing i, so it must run
    // at most once per option. The next argument is taken even when it starts with a dash: "-t -5"
    // reads -5, which the duration check then refuses.
    const auto value = [&](std::string *v) {
      if (has_val) {
        *v = val;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      *v = args[++i];
      return true;
    };
    std::string v;
    if (opt == "-h" || opt == "--help") {
      o.help = true;
    } else if (opt == "-q" || opt == "--quiet") {
      o.quiet = true;
    } else if (opt == "--fast") {
      o.rack.realtime = false;
    } else if (opt == "--empty") {
      // Clears the slots at this point in the line: any --slot before it is lost, any after it
      // stays.
      for (SlotConfig &s : o.rack.slots)
        s = SlotConfig{};
    } else if (!takes_value(opt)) {
      return bad(error, unknown_option(opt));
    } else if (!value(&v)) {
      return bad(error, opt + " wants a value");
    } else if (opt == "-a" || opt == "--address") {
      o.address = v;
    } else if (opt == "-V" || opt == "--rack-version") {
      if (!to_int(v, 0, 99, &o.rack.version)) return bad(error, "bad rack version: " + v);
    } else if (opt == "--id") {
      o.rack.id_text = v;
    } else if (opt == "-s" || opt == "--slot") {
      if (!parse_slot(v, &o.rack, error)) return false;
    } else if (opt == "--signal") {
      if (!parse_signal(v, &o.rack, error)) return false;
    } else if (opt == "--balance") {
      // For "1:5=120" the colon is at 1 and the equals sign at 3, giving slot 1, channel 5 and
      // value 120. The e2 < colon test has to come before the middle substr, whose unsigned length
      // would wrap for "0=3:4".
      const size_t colon = v.find(':'), e2 = v.find('=');
      int s, c, b;
      if (colon == std::string::npos || e2 == std::string::npos || e2 < colon ||
          !to_int(v.substr(0, colon), 0, 7, &s) ||
          !to_int(v.substr(colon + 1, e2 - colon - 1), 0, 15, &c) ||
          !to_int(v.substr(e2 + 1), 0, 255, &b)) {
        return bad(error, "--balance wants S:C=VALUE: " + v);
      }
      o.rack.slots[s].balance_point[c] = b;
    } else if (opt == "--bridge-gain") {
      const size_t e2 = v.find('=');
      int s, k;
      if (e2 == std::string::npos || !to_int(v.substr(0, e2), 0, 7, &s) ||
          !to_int(v.substr(e2 + 1), 1, 10000, &k)) {
        return bad(error, "--bridge-gain wants S=K: " + v);
      }
      o.rack.slots[s].bridge_gain = k;
    } else if (opt == "-f" || opt == "--fault") {
      if (!parse_fault(v, &o.rack.faults, error)) return false;
    } else if (opt == "--eeprom-pair") {
      stored_pairs.push_back(v);  // after every --slot, which would replace them
    } else if (opt == "--eeprom-file") {
      o.rack.eeprom_file = v;
    } else if (opt == "--v2-frames") {
      if (!to_int(v, 1, 76, &o.rack.v2_frames_per_datagram)) {
        return bad(error, "--v2-frames wants 1 to 76: " + v);
      }
    } else if (opt == "-t" || opt == "--duration") {
      // A duration of 0 is accepted and means no bound, since main applies the deadline only above
      // 0.
      if (!to_double(v, &o.duration_s) || o.duration_s < 0) return bad(error, "bad duration");
    }
  }
  // Pairs are applied in command-line order, so a later one overwrites an earlier one where they
  // overlap: a pair for slot 0 followed by one for 0:2 leaves channel 2 with values of its own.
  for (const std::string &pair : stored_pairs) {
    if (!parse_stored_pair(pair, &o.rack, error)) return false;
  }
  *out = o;
  return true;
}

// The ranges and defaults in this text are written out by hand, so a changed limit in the parsers
// above must be changed here too. The text is a raw string that ends at the first closing
// parenthesis followed directly by a double quote, so that sequence must not appear inside it.
std::string cli_usage(const std::string &program) {
  return "Usage: " + program +
         " [options]\n"
         R"(A simulated data-acquisition rack: the rack server's TCP control protocol on port 3666 and
the UDP sample stream (version-3 packets, or the version-2 word stream on racks of version 1
and 2), on a loopback or local IPv4 address. Without options it serves a version-3 rack on
127.0.0.1 with a model 10a in slot 0, a model 17 in slot 1, a model 85a in slot 2 and a model
34 in slot 3 (slots 4 to 7 empty), every channel carrying a sine.

Rack:
  -a, --address IPV4       address to listen on and stream from (default 127.0.0.1)
  -V, --rack-version N     rack version: 1, 2 or 3 (default 3)
      --id TEXT            identification text (default "RT_RACK_v<N>. kvda-racksim");
                           a text without "RT_RACK_v<N>." makes the library assume version 1
      --empty              start from eight absent slots instead of the default rack
  -s, --slot S=WHAT        slot S (0-7): absent | MODEL[:SERIAL] | blank[:MODEL]
                           MODEL: type code and optional variant letter: 10 10a 10b 10c 11 12
                           15 16 17 31 34 85 85a ...; an unknown code gives an EEPROM header
                           with that type; blank: unprogrammed EEPROM (all 0xFF) in front of
                           a MODEL (default 10a). New modules carry sines in range 0.
      --signal S[:C]=SIG   signal of slot S, channel C (all channels without C), in the input
                           units of the selected range: const:VALUE | sine:AMPL:FREQ[:OFFSET]
                           | noise:AMPL[:OFFSET] (uniform in OFFSET +- AMPL)
      --balance S:C=AUX    model 85: potentiometer value at which channel C reads mid-scale
                           (mean code 32768 - gain * (aux - AUX) + signal)
      --bridge-gain S=K    model 85: codes per potentiometer step (default 100)
      --eeprom-file FILE   load EEPROM contents from FILE and store write-backs there
      --eeprom-pair S[:C[:R]]=SCALE:OFFSET
                           the calibration pair that slot S's EEPROM holds for channel C,
                           range R (every channel and range without them), in both tables:
                           any number, nan, inf and -inf included; the signals keep following
                           the module's true calibration
      --v2-frames N        frames per version-2 datagram, 1 to 76 (default 32)
      --fast               stream as fast as possible instead of in real time
  -t, --duration SECONDS   end after this long (default: run until SIGINT or SIGTERM)
  -q, --quiet              no log lines
  -h, --help               this text

Faults (-f, --fault NAME[=VALUE], repeatable; packet indices count data datagrams from 0 per stream;
CMD is a command word as sent, e.g. 66, 0x62, 0x10042, 0x50003):
  drop=I[,I...]  drop-every=N       do not send these datagrams (version 3: the sequence
                                    number is used up)
  dup=I[,I...]   dup-every=N        send them twice
  reorder=I,...  reorder-every=N    send them after the following datagram
  seq-jump=N[@K]                    add N to the sequence number from data packet K on
  first-seq=N                       sequence number of each stream's first data packet
  stray-seq=N[@K]                   one extra datagram numbered N before data packet K
  ignore-stop                       keep streaming after the run bit is cleared
  stream-mask=M                     version 3: stream the slots of mask M (0 to 0xff), whatever
                                    the rack configuration says
  truncate=N     pad=N              cut data datagrams to N bytes / append N junk bytes
  ext-sync=A-B                      external sync high in frames A..B-1 of every packet
  ext-sync-period=P:H               external sync high for H frames of every P frames
  status-packets=N[:C1,C2,C3,C4]    a status packet after every N-th data packet
  status-first                      a status packet before the first data packet
  refuse-rack-config                refuse the rack-configuration command (also on v3)
  eeprom-fail=S                     EEPROM reads of slot S fail
  image-fail=S                      slot S's header reads, the read of its image fails
  status=CMD:CODE                   answer CMD with failure CODE (-32768..-1), not done
  status-word=CMD:WORD              answer CMD with this raw status word, not done
  no-reply=CMD                      never answer CMD (later requests are answered)
  delay=CMD:MS                      answer CMD (and what follows it) MS milliseconds late
  cut=CMD:BYTES                     announce the full reply, send BYTES of it and close
  oversize=CMD:BYTES                announce and send BYTES more than asked
  id-no-nul                         identification text fills the asked length, no NUL

It logs one line per control connection, stream start and stop, port change and rack
configuration. Exit status: 0 after a clean end, 1 when it cannot listen, 2 on bad options.
)";
}

}  // namespace kvda::sim
