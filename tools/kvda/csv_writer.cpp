// The CSV recording: one file per slot (NAME-slotS.csv: a time column and one column per active
// channel, one row per sample at the slot's own rate) and NAME-markers.csv (markers, then the
// statistics). Lines starting with '#' describe the recording; each file's last line is
// "# end: ..." and says how the recording ended, so a file without it was cut off. An empty
// cell is a sample that never arrived (see the gap markers).
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "errors.h"
#include "info.h"
#include "writer.h"

namespace kvda::tool {
namespace {

constexpr size_t kFlushBytes = 1 << 20;

void append_number(std::string &out, double v) {
  char text[32];
  const auto r = std::to_chars(text, text + sizeof text, v);
  out.append(text, r.ptr);
}

void append_number(std::string &out, float v) {
  char text[32];
  const auto r = std::to_chars(text, text + sizeof text, v);
  out.append(text, r.ptr);
}

void append_number(std::string &out, uint64_t v) {
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, v);
  out.append(text, r.ptr);
}

class CsvFile {
 public:
  explicit CsvFile(const std::string &path) : path_(path) {
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
      throw Failure("cannot create " + path + ": " + std::strerror(errno));
    }
  }
  ~CsvFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  CsvFile(const CsvFile &) = delete;
  CsvFile &operator=(const CsvFile &) = delete;

  std::string &text() { return text_; }
  void maybe_flush() {
    if (text_.size() >= kFlushBytes) flush();
  }
  void flush() {
    if (!text_.empty() && std::fwrite(text_.data(), 1, text_.size(), file_) != text_.size()) {
      throw Failure("cannot write " + path_ + ": " + std::strerror(errno));
    }
    text_.clear();
  }
  void close() {
    flush();
    FILE *f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) throw Failure("cannot write " + path_ + ": " + std::strerror(errno));
  }
  void remove() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    std::remove(path_.c_str());
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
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

class CsvWriter final : public Writer {
 public:
  CsvWriter(const std::string &path, const RecordingInfo &info) : raw_(info.raw_codes) {
    try {
      for (const SlotLayout &l : info.slots) {
        slots_.push_back(Slot{l, std::make_unique<CsvFile>(csv_slot_file(path, l.slot)), 0});
        describe_slot(*slots_.back().file, l, info);
      }
      markers_ = std::make_unique<CsvFile>(csv_markers_file(path));
      std::string &t = markers_->text();
      t += "# kvda recording markers and statistics\n" + rack_lines(info);
      t += "# frame: frames of the rack's frame clock since the start; frames: length of a gap\n";
      t += "# kinds: sync, ext_low, ext_high; gaps: lost (network), overrun (ring), invalid\n";
      t += "frame,time_s,kind,frames\n";
      frame_rate_ = info.frame_rate;
    } catch (...) {
      discard();
      throw;
    }
  }

  void rows(size_t index, const uint32_t *codes, size_t rows) override {
    Slot &s = slots_[index];
    const size_t n = s.layout.channels;
    std::string &t = s.file->text();
    for (size_t r = 0; r < rows; ++r, ++s.row) {
      append_number(t, static_cast<double>(s.row) / s.layout.sample_rate);
      for (size_t c = 0; c < n; ++c) {
        t += ',';
        const uint32_t code = codes[r * n + c];
        if (code == kMissingCode) continue;
        if (raw_) {
          append_number(t, static_cast<uint64_t>(code));
        } else {
          append_number(t, code_value(code, s.layout.channel[c]));
        }
      }
      t += '\n';
      s.file->maybe_flush();
    }
  }

  void marker(const Marker &m) override {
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

  void finish(const Outcome &o) override {
    char line[512];
    std::snprintf(line, sizeof line,
                  "# statistics: packets %ld, lost_packets %u, out_of_order %u, status1 %u, "
                  "status2 %u, status3 %u, status4 %u, lost_frames %llu, overrun_frames %llu, "
                  "invalid_frames %llu\n",
                  o.stats.packets, o.stats.lost_packets, o.stats.out_of_order, o.stats.status1,
                  o.stats.status2, o.stats.status3, o.stats.status4,
                  static_cast<unsigned long long>(o.gaps.lost_frames),
                  static_cast<unsigned long long>(o.gaps.overrun_frames),
                  static_cast<unsigned long long>(o.gaps.invalid_frames));
    markers_->text() += line;
    const std::string end = end_line(o);
    for (Slot &s : slots_) {
      s.file->text() += end;
      s.file->close();
    }
    markers_->text() += end;
    markers_->close();
  }

  void discard() override {
    for (Slot &s : slots_)
      s.file->remove();
    if (markers_) markers_->remove();
  }

  std::string files() const override {
    std::string names;
    for (const Slot &s : slots_)
      names += s.file->path() + ", ";
    return names + (markers_ ? markers_->path() : "");
  }

 private:
  struct Slot {
    SlotLayout layout;
    std::unique_ptr<CsvFile> file;
    uint64_t row;
  };

  void describe_slot(CsvFile &f, const SlotLayout &l, const RecordingInfo &info) {
    std::string &t = f.text();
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
    t += "# channel,range,lo,hi,exponent,scale,offset\n";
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
      t += '\n';
    }
    t += "time_s";
    for (int c = 0; c < l.channels; ++c)
      t += ",ch" + std::to_string(c);
    t += '\n';
  }

  static std::string end_line(const Outcome &o) {
    std::string line = std::string("# end: ") + end_name(o.end) + ", frames ";
    append_number(line, o.frames);
    line += ", ";
    append_number(line, o.seconds);
    line += " s";
    if (o.gaps.total() != 0) line += ", data lost (see the markers)";
    if (!o.reason.empty()) line += ": " + o.reason;
    for (char &c : line) {
      if (c == '\n') c = ' ';
    }
    return line + '\n';
  }

  bool raw_;
  double frame_rate_ = 1;
  std::vector<Slot> slots_;
  std::unique_ptr<CsvFile> markers_;
};

}  // namespace

std::unique_ptr<Writer> open_csv(const std::string &path, const RecordingInfo &info) {
  return std::make_unique<CsvWriter>(path, info);
}

}  // namespace kvda::tool
