// The CSV recording: one file per slot (NAME-slotS.csv: a time column and one column per active
// channel, headed with its unit, one row per sample at the slot's own rate) and
// NAME-markers.csv (markers, then the statistics), NAME-timebase.csv (the fit of frame to host
// time and the looks it rests on). Lines starting with '#' describe the
// recording; each file's last line is "# end: ..." and says how the recording ended. An empty
// cell is a sample that never arrived (see the gap markers). Formatting the numbers is the cost
// here: batches of a slot's rows are formatted on the worker pool and written in order. The
// files are written as NAME-....csv.part and renamed when the recording is finished.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "errors.h"
#include "info.h"
#include "kvda/rack_info.h"
#include "record_plan.h"
#include "writer.h"

namespace kvda::tool {
namespace {

constexpr size_t kFlushBytes = 1 << 20;
// Counts codes, not rows: a slot with 16 channels fills a batch with 4096 rows.
constexpr size_t kBatchSamples = 1 << 16;  // samples of one slot formatted as one job

// to_chars writes the shortest text that reads back as the same value and ignores the locale, so a
// decimal comma can never split a cell. 32 characters hold any double or 64-bit integer.
template <typename T>
void append_number(std::string &out, T v) {
  char text[32];
  const auto r = std::to_chars(text, text + sizeof text, v);
  out.append(text, r.ptr);
}

// Owns one output file under its .part name. Text gathers in the buffer behind text() and reaches
// the file on flush(); write() goes straight to the file, so buffered text must be flushed before
// write() is used or the order is lost.
class CsvFile {
 public:
  explicit CsvFile(const std::string &path) : path_(path), part_(path + ".part") {
    file_ = std::fopen(part_.c_str(), "w");
    if (file_ == nullptr) {
      throw Failure("cannot create " + part_ + ": " + std::strerror(errno));
    }
  }
  ~CsvFile() { close_quietly(); }
  CsvFile(const CsvFile &) = delete;
  CsvFile &operator=(const CsvFile &) = delete;

  std::string &text() { return text_; }
  void maybe_flush() {
    if (text_.size() >= kFlushBytes) flush();
  }
  // A short count from fwrite is an error, and fail() reads errno right after it.
  void write(const std::string &text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail();
  }
  void flush() {
    write(text_);
    text_.clear();
  }
  void close() {
    flush();
    FILE *f = file_;
    // Cleared before fclose, because the FILE is gone even when fclose fails and the destructor
    // must not close it again. If flush() throws first, file_ is still set and the destructor
    // closes it.
    file_ = nullptr;
    if (std::fclose(f) != 0) fail();
  }
  // Drops whatever is still in text_, and ignores errors since it also runs from the destructor.
  void close_quietly() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  const std::string &path() const { return path_; }
  const std::string &part() const { return part_; }

 private:
  [[noreturn]] void fail() const {
    throw Failure("cannot write " + part_ + ": " + std::strerror(errno));
  }

  std::string path_, part_;
  FILE *file_ = nullptr;
  std::string text_;
};

std::string rack_lines(const RecordingInfo &info) {
  char line[1024];
  std::snprintf(line, sizeof line,
                "# rack %s: %s (rack version %d), library %s\n"
                "# started %s, clock divisor %d, frame rate %s Hz\n",
                info.address.c_str(), info.identification.c_str(), info.rack_version,
                info.library_version.c_str(), info.start_utc.c_str(), info.divisor,
                number_text(info.frame_rate).c_str());
  return line;
}

// A slot's rows as CSV lines; an empty `codes` is rows of missing samples.
std::string format_rows(const SlotLayout &l, bool raw, uint64_t first_row, size_t rows,
                        const std::vector<uint32_t> &codes) {
  const size_t n = static_cast<size_t>(l.channels);
  std::string t;
  // An estimate of the text's size that saves reallocations; longer numbers only make the string
  // grow.
  t.reserve(rows * (12 + n * 11));
  for (size_t r = 0; r < rows; ++r) {
    // The time comes from the row number and not from adding up steps, so rounding does not build
    // up over a long recording: row 50000 at 10000 Hz is 5.
    append_number(t, static_cast<double>(first_row + r) / l.sample_rate);
    for (size_t c = 0; c < n; ++c) {
      t += ',';
      const uint32_t code = codes.empty() ? kMissingCode : codes[r * n + c];
      // The comma is already written, so skipping the number leaves an empty cell and later
      // columns keep their place.
      if (code == kMissingCode) continue;
      if (raw) {
        append_number(t, static_cast<uint64_t>(code));
      } else {
        append_number(t, code_value(code, l.channel[c]));
      }
    }
    t += '\n';
  }
  return t;
}

// write() gathers codes per slot, cut_batch() hands them to the pool as text jobs, and
// write_ready() puts the finished text into the files. Jobs touch only their own batch and the
// slot's fixed layout; files, markers and counters belong to the calling thread.
class CsvWriter final : public Writer {
 public:
  CsvWriter(const std::string &path, const RecordingInfo &info, const WriterOptions &options,
            WorkPool &pool)
      : raw_(info.raw_codes),
        options_(options),
        pool_(pool),
        max_pending_(static_cast<size_t>(4 * pool.threads() + 4)) {
    // The destructor does not run when a constructor throws, so the .part files made so far are
    // removed here.
    try {
      for (const SlotLayout &l : info.slots) {
        slots_.push_back(std::make_unique<Slot>(l, csv_slot_file(path, l.slot)));
        describe_slot(*slots_.back(), info);
        slots_.back()->file.flush();  // the header goes before the rows, written as they come
      }
      markers_ = std::make_unique<CsvFile>(csv_markers_file(path));
      std::string &t = markers_->text();
      t += "# kvda recording markers and statistics\n" + rack_lines(info);
      t += "# frame: frames of the rack's frame clock since the start; frames: length of a gap\n";
      t += "# kinds: sync, ext_low, ext_high; gaps: lost (network), overrun (ring or recorder "
           "queue), invalid, lost_unknown (frames lost beyond counting: the lost gap "
           "after it is as long as host time says, and the time after it is uncertain), reconnect "
           "(the stream was gone until the rack was connected again)\n";
      t += "frame,time_s,kind,frames\n";
      // Marker times are divided by this rate, so it must be set before the first marker arrives.
      frame_rate_ = info.frame_rate;
      timebase_ = std::make_unique<CsvFile>(csv_timebase_file(path));
      timebase_->text() = "# kvda recording time base\n" + rack_lines(info);
    } catch (...) {
      discard();
      throw;
    }
  }

  ~CsvWriter() override { abandon(); }

  void write(const reader::Block &block) override {
    // Slots are matched by position, so a block must list them in the order of
    // RecordingInfo::slots.
    for (size_t i = 0; i < block.slots.size() && i < slots_.size(); ++i)
      append(*slots_[i], block.slots[i]);
    for (const Marker &m : block.markers)
      marker(m);
    write_ready(false);
  }

  // The order matters: the last short batches are cut and written before the end lines, and every
  // file is closed before the first rename. A failed write or close therefore leaves the .part
  // names in place.
  void finish(const Outcome &o) override {
    for (auto &s : slots_)
      cut_batch(*s);
    write_ready(true);
    // No later block can extend a held reconnect gap now, and its line has to come before the
    // statistics.
    release_gap();
    char line[600];
    std::snprintf(line, sizeof line,
                  "# statistics: packets %ld, lost_packets %u, out_of_order %u, status1 %u, "
                  "status2 %u, status3 %u, status4 %u, lost_frames %llu, overrun_frames %llu, "
                  "invalid_frames %llu, dropped_frames %llu, unknown_gaps %llu, "
                  "reconnect_frames %llu\n",
                  o.stats.packets, o.stats.lost_packets, o.stats.out_of_order, o.stats.status1,
                  o.stats.status2, o.stats.status3, o.stats.status4,
                  static_cast<unsigned long long>(o.gaps.lost_frames),
                  static_cast<unsigned long long>(o.gaps.overrun_frames),
                  static_cast<unsigned long long>(o.gaps.invalid_frames),
                  static_cast<unsigned long long>(o.dropped_frames),
                  static_cast<unsigned long long>(o.gaps.unknown_gaps),
                  static_cast<unsigned long long>(o.gaps.reconnect_frames));
    markers_->text() += line;
    const std::string end = end_line(o);
    for (auto &s : slots_) {
      s->file.text() += end;
      s->file.close();
    }
    markers_->text() += end;
    markers_->close();
    timebase_->text() += timebase_text(o) + end;
    timebase_->close();
    for (auto &s : slots_)
      rename_part(s->file.part(), s->file.path(), options_.overwrite);
    rename_part(markers_->part(), markers_->path(), options_.overwrite);
    rename_part(timebase_->part(), timebase_->path(), options_.overwrite);
  }

  // Closes the files before removing them. The markers and time base pointers are tested because
  // the constructor may call this before they exist.
  void discard() override {
    abandon();
    for (auto &s : slots_)
      std::remove(s->file.part().c_str());
    if (markers_) std::remove(markers_->part().c_str());
    if (timebase_) std::remove(timebase_->part().c_str());
  }

  // Waits for the jobs even though their text is thrown away: each holds a reference into
  // pending_, which must not be cleared under it. Errors are swallowed because this is noexcept
  // and runs from the destructor. Calling it again, or after finish(), finds nothing left to do.
  void abandon() noexcept override {
    for (Batch &b : pending_) {
      try {
        pool_.wait(b.ticket);
      } catch (...) {
      }
    }
    pending_.clear();
    for (auto &s : slots_)
      s->file.close_quietly();
    if (markers_) markers_->close_quietly();
    if (timebase_) timebase_->close_quietly();
  }

  std::string files() const override { return names(false); }
  std::string part_files() const override { return names(true); }

 private:
  // Held through unique_ptr, so a Slot keeps its address while batches point to it.
  struct Slot {
    Slot(const SlotLayout &l, const std::string &path) : layout(l), file(path) {}
    SlotLayout layout;
    CsvFile file;
    uint64_t rows = 0;            // rows received
    uint64_t batch_first = 0;     // the row the batch starts at
    size_t batch_rows = 0;        // rows in the batch
    std::vector<uint32_t> codes;  // the batch's codes, rows x channels
  };
  // The job fills `text`, which may be read only after waiting on the ticket.
  struct Batch {
    Slot *slot = nullptr;
    std::string text;
    WorkPool::Ticket ticket;
  };

  void append(Slot &s, const reader::SlotRows &r) {
    const size_t n = static_cast<size_t>(s.layout.channels);
    if (r.codes.empty()) {
      // Rows that never arrived are filled with the missing code, so the row count, and with it
      // the time of each later row, stays right.
      s.codes.insert(s.codes.end(), r.rows * n, kMissingCode);
    } else {
      s.codes.insert(s.codes.end(), r.codes.begin(), r.codes.begin() + r.rows * n);
    }
    s.batch_rows += r.rows;
    s.rows += r.rows;
    // Tested after a whole block has been added, so a batch holds complete rows and may run past
    // kBatchSamples.
    if (s.codes.size() >= kBatchSamples) cut_batch(s);
  }

  void cut_batch(Slot &s) {
    if (s.batch_rows == 0) return;
    pending_.push_back(Batch{&s, {}, {}});
    // The reference stays valid while batches are added at the back and removed at the front,
    // which a deque guarantees for its other elements and a vector would not.
    Batch &b = pending_.back();
    const uint64_t first = s.batch_first;
    const size_t rows = s.batch_rows;
    const bool raw = raw_;
    // The codes move into the job, and the row numbers are passed as copies because the slot's own
    // fields change below while the job may still run.
    b.ticket = pool_.submit([&b, first, rows, raw, codes = std::move(s.codes)] {
      b.text = format_rows(b.slot->layout, raw, first, rows, codes);
    });
    s.codes = {};
    // The extra room is for the block that takes the batch past its limit.
    s.codes.reserve(kBatchSamples + 4096);
    s.batch_first += rows;
    s.batch_rows = 0;
  }

  // Only the front batch is looked at, so one that finishes early waits for those before it and
  // rows stay in order. Without `all` it returns at an unfinished front, unless more than
  // max_pending_ batches wait: with 4 threads the limit is 20, and a 21st makes the caller wait,
  // which bounds the memory.
  void write_ready(bool all) {
    while (!pending_.empty()) {
      Batch &b = pending_.front();
      if (!all && pending_.size() <= max_pending_ && !pool_.ready(b.ticket)) return;
      pool_.wait(b.ticket);
      // Goes past the file's buffer, which is empty since the constructor flushed the header.
      b.slot->file.write(b.text);
      pending_.pop_front();
    }
  }

  // A reconnect gap waits until the blocks after it show where it ends.
  void marker(const Marker &m) {
    // Pieces of one reconnect gap become one line: 200 frames held and a continuation of 50 give a
    // single gap of 250, at the first piece's frame.
    if (held_ && continues_gap(held_gap_, m)) {
      held_gap_.frames += m.frames;
      return;
    }
    // Any other marker first lets the held gap out, so the lines keep the order in which the
    // markers came.
    release_gap();
    if (m.kind == MarkerKind::reconnect) {
      held_gap_ = m;
      held_ = true;
      return;
    }
    marker_line(m);
  }

  void release_gap() {
    if (held_) marker_line(held_gap_);
    held_ = false;
  }

  // The frame becomes seconds by the nominal frame rate, not the fitted one: frame 250000 at 1 MHz
  // is 0.25.
  void marker_line(const Marker &m) {
    std::string &t = markers_->text();
    append_number(t, m.frame);
    t += ',';
    append_number(t, static_cast<double>(m.frame) / frame_rate_);
    t += ',';
    t += marker_name(m.kind);
    t += ',';
    append_number(t, m.frames);
    t += '\n';
    markers_->maybe_flush();
  }

  std::string names(bool part) const {
    std::string names;
    for (const auto &s : slots_)
      names += (part ? s->file.part() : s->file.path()) + ", ";
    if (!markers_) return names;
    names += part ? markers_->part() : markers_->path();
    if (!timebase_) return names;
    return names + ", " + (part ? timebase_->part() : timebase_->path());
  }

  // The fitted line on one line, then the looks at the ring it rests on.
  std::string timebase_text(const Outcome &o) const {
    const reader::TimeFit &f = o.time;
    std::string t = "# fit: valid " + std::to_string(f.valid ? 1 : 0);
    const auto item = [&t](const char *name, double v) {
      t += std::string(", ") + name + ' ';
      char text[40];
      // 17 significant digits bring back the exact double, which matters for seconds since the
      // epoch with their small fractions.
      std::snprintf(text, sizeof text, "%.17g", v);
      t += text;
    };
    item("utc_s", f.utc_s);
    item("monotonic_s", f.monotonic_s);
    item("rate_hz", f.rate);
    item("nominal_rate_hz", frame_rate_);
    item("rate_ppm", f.ppm(frame_rate_));
    item("residual_s", f.residual_s);
    t += ", points " + std::to_string(f.points) + '\n';
    // Left out when the fit is not valid, as utc_s then gives no start time to rely on.
    if (f.valid) t += "# start_time_utc " + utc_text(f.utc_s) + '\n';
    t += "# frame f was received at utc_s + f / rate_hz seconds since the epoch; the rows are the "
         "earliest look at the ring in each tenth of a second\n";
    t += "frame,monotonic_ns,realtime_ns\n";
    for (const reader::TimePoint &p : o.time_points) {
      append_number(t, p.frame);
      t += ',';
      append_number(t, p.monotonic_ns);
      t += ',';
      append_number(t, p.realtime_ns);
      t += '\n';
    }
    return t;
  }

  void describe_slot(Slot &s, const RecordingInfo &info) {
    const SlotLayout &l = s.layout;
    std::string t;
    char line[512];
    std::snprintf(line, sizeof line, "# kvda recording, slot %d: %s, serial %s, %d-bit\n", l.slot,
                  l.model.c_str(), l.serial.c_str(), l.adc_bits);
    t += line;
    t += rack_lines(info);
    std::snprintf(line, sizeof line, "# %d channels at %s Hz each%s; %s\n", l.channels,
                  number_text(l.sample_rate).c_str(), l.decimated ? " (decimated)" : "",
                  raw_ ? "values are converter codes" : "values = code * scale + offset");
    t += line;
    std::snprintf(line, sizeof line,
                  "# time_s is when the row began; channel c was taken c * %s s later\n",
                  number_text(l.frames_per_row() / l.channels / info.frame_rate).c_str());
    t += line;
    t += "# an empty cell is a sample that never arrived; the last line says how it ended\n";
    t += "# channel,range,lo,hi,exponent,scale,offset,unit\n";
    for (int c = 0; c < l.channels; ++c) {
      const ChannelSetting &ch = l.channel[c];
      t += "# " + std::to_string(c) + ',' + std::to_string(ch.range) + ',';
      append_number(t, ch.lo);
      t += ',';
      append_number(t, ch.hi);
      t += ',' + std::to_string(ch.exponent) + ',';
      append_number(t, ch.scale);
      t += ',';
      append_number(t, ch.offset);
      t += ',' + reader::unit_name(ch.exponent) + '\n';
    }
    t += "time_s";
    for (int c = 0; c < l.channels; ++c) {
      t += ",ch" + std::to_string(c);
      // Each channel has its own exponent, so units can differ between columns; raw codes have no
      // unit.
      if (!raw_) t += '_' + reader::unit_name(l.channel[c].exponent);
    }
    t += '\n';
    // Replaces the buffer instead of adding to it, so this has to be the slot file's first text.
    s.file.text() = t;
  }

  static std::string end_line(const Outcome &o) {
    std::string line = std::string("# end: ") + end_name(o.end) + ", frames ";
    append_number(line, o.frames);
    line += ", ";
    append_number(line, o.seconds);
    line += " s";
    if (o.gaps.any()) line += ", data lost (see the markers)";
    if (!o.reason.empty()) line += ": " + o.reason;
    // The reason is free text and may hold line breaks; a break would push part of it onto a line
    // without '#', and the end line would no longer be the last.
    for (char &c : line) {
      if (c == '\n') c = ' ';
    }
    return line + '\n';
  }

  bool raw_;
  WriterOptions options_;
  // Must outlive the writer, whose destructor may still wait for jobs on it.
  WorkPool &pool_;
  size_t max_pending_;
  double frame_rate_ = 1;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::unique_ptr<CsvFile> markers_;
  std::unique_ptr<CsvFile> timebase_;
  bool held_ = false;
  // Meaningful only while held_ is true.
  Marker held_gap_;
  // Batches in the order they were cut, oldest at the front; running jobs refer to these elements.
  std::deque<Batch> pending_;
};

}  // namespace

// Throws Failure when a file cannot be created, after removing those already made.
std::unique_ptr<Writer> open_csv(const std::string &path, const RecordingInfo &info,
                                 const WriterOptions &options, WorkPool &pool) {
  return std::make_unique<CsvWriter>(path, info, options, pool);
}

}  // namespace kvda::tool
