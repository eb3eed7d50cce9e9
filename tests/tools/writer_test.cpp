// The file writers run in the test process on made-up recordings: written on worker threads
// they give the same files as written on one thread (datasets, attributes, values, markers,
// statistics), for a table of slot layouts and faults, in every format and compression; the
// values are the codes' own; a queue to the file that fills drops blocks that the file then
// marks as overrun gaps of missing samples; and h5py reads the HDF5 files without plugins, with
// text attributes as str.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "process.h"
#include "recorder.h"
#include "recording_file.h"
#include "synthetic_stream.h"
#include "writer.h"

namespace kvda::tooltest {
namespace {

using tool::Compression;
using tool::Format;
using tool::MarkerKind;
using tool::Outcome;

struct Recording {
  std::vector<SlotShape> slots;
  uint64_t frames;
  std::vector<StreamFault> faults;
  Outcome::End end;
};

// A block a full queue dropped: its rows without codes and one overrun gap, as the recorder
// hands it on.
kvda::reader::Block as_dropped(kvda::reader::Block b) {
  for (kvda::reader::SlotRows &r : b.slots)
    r.codes.clear();
  b.markers = {tool::Marker{b.first_frame, MarkerKind::overrun, b.frames}};
  b.gaps = {};
  b.gaps.add(MarkerKind::overrun, b.frames);
  return b;
}

const std::vector<SlotShape> kDefaultRack = {
    {10, 16, true}, {17, 16, false}, {85, 16, true}, {34, 4, true}};
const std::vector<SlotShape> kFullRack(8, SlotShape{17, 16, false});

const Recording kRecordings[] = {
    {{{17, 1, false}}, 100000, {}, Outcome::End::complete},
    {kDefaultRack,
     300000,
     {{MarkerKind::lost, 6400, 640},
      {MarkerKind::sync, 10000, 0},
      {MarkerKind::overrun, 8128, 20000},  // runs across several blocks
      {MarkerKind::ext_high, 150001, 0},
      {MarkerKind::ext_low, 150050, 0}},
     Outcome::End::interrupted},
    {kFullRack, 200000, {{MarkerKind::lost, 131072, 64}}, Outcome::End::complete},
    // Frames lost beyond counting: no frame is missing in the file, and still data was lost.
    {{{17, 4, false}}, 12000, {{MarkerKind::lost_unknown, 9000, 0}}, Outcome::End::complete},
    {{{34, 4, false}, {10, 32, false}},
     1000,
     {{MarkerKind::invalid, 0, 128}},
     Outcome::End::failed},
    {{{17, 16, true}}, 0, {}, Outcome::End::failed},
};

// Writes the recording (with block 3, when there is one, dropped by a full queue) and reads it
// back.
RecordingFile write_and_read(const Recording &rec, Format format, Compression compression, bool raw,
                             int threads, const TempDir &dir, const std::string &name) {
  const tool::RecordingInfo info = synthetic_info(rec.slots, raw);
  std::vector<kvda::reader::Block> blocks = synthetic_blocks(info, rec.frames, 4096, rec.faults);
  if (blocks.size() > 4) blocks[3] = as_dropped(blocks[3]);
  Outcome out = synthetic_outcome(info, blocks, rec.end);
  tool::WorkPool pool(threads);
  tool::WriterOptions options;
  options.compression = compression;
  const std::string path = dir.file(name + (format == Format::hdf5 ? ".h5" : ".csv"));
  std::unique_ptr<tool::Writer> w = tool::open_writer(format, path, info, options, pool);
  for (const kvda::reader::Block &b : blocks)
    w->write(b);
  w->finish(out);
  w.reset();
  return format == Format::hdf5 ? read_hdf5_recording(path) : read_csv_recording(path);
}

bool same_value(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

void expect_same(const RecordingFile &a, const RecordingFile &b) {
  EXPECT_EQ(a.end, b.end);
  ASSERT_EQ(a.attributes.size(), b.attributes.size());
  for (const auto &[name, value] : a.attributes) {
    EXPECT_EQ(value.texts, b.attributes.at(name).texts) << name;
    EXPECT_EQ(value.numbers, b.attributes.at(name).numbers) << name;
  }
  EXPECT_EQ(a.statistics, b.statistics);
  ASSERT_EQ(a.markers.size(), b.markers.size());
  for (size_t i = 0; i < a.markers.size(); ++i) {
    EXPECT_EQ(a.markers[i].frame, b.markers[i].frame);
    EXPECT_EQ(a.markers[i].kind, b.markers[i].kind);
    EXPECT_EQ(a.markers[i].frames, b.markers[i].frames);
  }
  ASSERT_EQ(a.slots.size(), b.slots.size());
  for (size_t s = 0; s < a.slots.size(); ++s) {
    const SlotTable &x = a.slots[s], &y = b.slots[s];
    ASSERT_EQ(x.rows, y.rows);
    ASSERT_EQ(x.channels, y.channels);
    for (const auto &[name, value] : x.attributes) {
      EXPECT_EQ(value.texts, y.attributes.at(name).texts) << name;
      EXPECT_EQ(value.numbers, y.attributes.at(name).numbers) << name;
    }
    size_t differ = 0;
    for (size_t i = 0; i < x.values.size(); ++i)
      differ += same_value(x.values[i], y.values[i]) ? 0 : 1;
    EXPECT_EQ(differ, 0u) << "slot " << s;
  }
}

// Every sample is its code's value, or missing where a gap or the dropped block lies.
void expect_the_codes(const Recording &rec, const RecordingFile &r, bool raw, bool csv) {
  const tool::RecordingInfo info = synthetic_info(rec.slots, raw);
  const std::vector<kvda::reader::Block> blocks =
      synthetic_blocks(info, rec.frames, 4096, rec.faults);
  ASSERT_EQ(r.slots.size(), info.slots.size());
  for (size_t s = 0; s < info.slots.size(); ++s) {
    const tool::SlotLayout &l = info.slots[s];
    const SlotTable &t = r.slots[s];
    const uint64_t per_row = static_cast<uint64_t>(l.frames_per_row());
    ASSERT_EQ(t.rows, (rec.frames + per_row - 1) / per_row) << "slot " << s;
    size_t wrong = 0;
    for (size_t row = 0; row < t.rows; ++row) {
      const uint64_t frame = row * per_row;
      const bool dropped = blocks.size() > 4 && frame >= 3 * 4096 && frame < 4 * 4096;
      const size_t in_block = static_cast<size_t>(frame / 4096);
      const kvda::reader::SlotRows &rows = blocks[in_block].slots[s];
      for (int c = 0; c < l.channels; ++c) {
        const uint32_t code =
            dropped ? tool::kMissingCode
                    : rows.codes[(row - rows.first_row) * static_cast<size_t>(l.channels) + c];
        double want = code == tool::kMissingCode ? NAN : code;
        if (!raw) want = tool::code_value(code, l.channel[c]);
        double got = t.at(row, static_cast<size_t>(c));
        // CSV holds the shortest text that reads back as the same float.
        if (csv && !std::isnan(got)) got = static_cast<float>(got);
        wrong += same_value(want, got) ? 0 : 1;
      }
    }
    EXPECT_EQ(wrong, 0u) << "slot " << s;
  }
}

struct Variant {
  Format format;
  Compression compression;
  bool raw;
};

class WriterVariants : public testing::TestWithParam<Variant> {};

// Each format and compression is a case of its own, so that the table of recordings runs in
// parallel processes.
INSTANTIATE_TEST_SUITE_P(Writers, WriterVariants,
                         testing::Values(Variant{Format::hdf5, Compression::fast, false},
                                         Variant{Format::hdf5, Compression::small, true},
                                         Variant{Format::hdf5, Compression::none, false},
                                         Variant{Format::csv, Compression::fast, false},
                                         Variant{Format::csv, Compression::fast, true}),
                         [](const testing::TestParamInfo<Variant> &info) {
                           return std::string(tool::format_name(info.param.format)) +
                                  tool::compression_name(info.param.compression) +
                                  (info.param.raw ? "Codes" : "Values");
                         });

TEST_P(WriterVariants, ParallelFilesAreTheSingleThreadedOnes) {
  const Variant v = GetParam();
  TempDir dir;
  int n = 0;
  for (const Recording &rec : kRecordings) {
    SCOPED_TRACE("recording " + std::to_string(&rec - kRecordings));
    const std::string name = "r" + std::to_string(n++);
    const RecordingFile one = write_and_read(rec, v.format, v.compression, v.raw, 0, dir, name);
    const RecordingFile many =
        write_and_read(rec, v.format, v.compression, v.raw, 4, dir, name + "p");
    expect_same(one, many);
    expect_the_codes(rec, many, v.raw, v.format == Format::csv);
    if (v.format == Format::hdf5) {
      const bool lost = !rec.faults.empty() || rec.frames > 4 * 4096;  // block 3 dropped
      EXPECT_EQ(many.attributes.at("data_lost").number(), lost ? 1 : 0);
    }
  }
  // Only the finished files are left, under their final names.
  for (const std::string &f : files_in(dir.path()))
    EXPECT_EQ(f.find(".part"), std::string::npos) << f;
}

TEST(Writers, UnitsAndTextAttributes) {
  TempDir dir;
  const Recording rec{kDefaultRack, 20000, {}, Outcome::End::complete};
  const RecordingFile h5 =
      write_and_read(rec, Format::hdf5, Compression::fast, false, 2, dir, "units");
  EXPECT_EQ(h5.slot(0).attributes.at("units").texts, std::vector<std::string>(16, "V"));
  EXPECT_EQ(h5.slot(2).attributes.at("units").texts, std::vector<std::string>(16, "mV/V"));
  EXPECT_EQ(h5.slot(3).attributes.at("range_units").texts, std::vector<std::string>(4, "V"));
  const RecordingFile raw = write_and_read(rec, Format::hdf5, Compression::fast, true, 2, dir, "c");
  EXPECT_EQ(raw.slot(2).attributes.at("units").texts, std::vector<std::string>(16, "code"));
  EXPECT_EQ(raw.slot(2).attributes.at("range_units").texts, std::vector<std::string>(16, "mV/V"));

  write_and_read(rec, Format::csv, Compression::fast, false, 2, dir, "units");
  const std::string bridge = read_text(dir.file("units-slot2.csv"));
  EXPECT_NE(bridge.find("\ntime_s,ch0_mV/V,ch1_mV/V,"), std::string::npos);
  EXPECT_NE(bridge.find("\n# 0,0,-35.713196,35.713196,-3,"), std::string::npos);
  EXPECT_NE(read_text(dir.file("units-slot3.csv")).find("\ntime_s,ch0_V,ch1_V,ch2_V,ch3_V\n"),
            std::string::npos);
}

// h5py, as a user's script would open the files: values equal to the C reader's, every text
// attribute a str, the filters HDF5's own.
TEST(Writers, H5pyReadsTheFiles) {
  TempDir dir;
  const Recording rec{
      kDefaultRack, 200000, {{MarkerKind::lost, 64000, 6400}}, Outcome::End::complete};
  for (const Compression c : {Compression::fast, Compression::small, Compression::none}) {
    const std::string name = tool::compression_name(c);
    const RecordingFile r = write_and_read(rec, Format::hdf5, c, false, 3, dir, name);
    double sum = 0;
    for (double v : r.slot(1).column(5))
      sum += std::isnan(v) ? 0 : v;
    const std::string script =
        "import h5py, numpy, sys\n"
        "f = h5py.File(sys.argv[1], 'r')\n"
        "texts = [v for v in list(f.attrs.values()) + list(f['slot2'].attrs.values())\n"
        "         if isinstance(v, (str, bytes))]\n"
        "assert texts and all(isinstance(v, str) for v in texts), texts\n"
        "assert list(f['slot2'].attrs['units']) == ['mV/V'] * 16\n"
        "d = f['slot1']\n"
        "assert d.chunks == (32768, 1), d.chunks\n"
        "print(d.compression, d.shuffle, repr(float(numpy.nansum(d[:, 5].astype('f8')))))\n";
    const ProcessResult p =
        run({"/usr/bin/python3", "-c", script, dir.file(name + ".h5")}, 60, dir.path());
    ASSERT_EQ(p.exit_code, 0) << p.err;
    const bool compressed = c != Compression::none;
    EXPECT_EQ(p.out.substr(0, p.out.find(' ', p.out.find(' ') + 1)),
              compressed ? "gzip True" : "None False");
    EXPECT_NEAR(std::stod(p.out.substr(p.out.rfind(' '))), sum, 1e-9 * std::abs(sum) + 1e-9);
  }
}

// A writer whose first write waits until the test lets it go: the file that cannot keep up.
class GateWriter final : public tool::Writer {
 public:
  explicit GateWriter(std::unique_ptr<tool::Writer> inner) : inner_(std::move(inner)) {}
  void write(const kvda::reader::Block &b) override {
    std::unique_lock<std::mutex> lock(m_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    lock.unlock();
    inner_->write(b);
  }
  void finish(const Outcome &o) override { inner_->finish(o); }
  void discard() override { inner_->discard(); }
  void abandon() noexcept override { inner_->abandon(); }
  std::string files() const override { return inner_->files(); }
  std::string part_files() const override { return inner_->part_files(); }
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::unique_ptr<tool::Writer> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

TEST(Writers, AFullQueueIsMarkedAsAGap) {
  for (const Format format : {Format::hdf5, Format::csv}) {
    SCOPED_TRACE(tool::format_name(format));
    TempDir dir;
    const std::string path = dir.file(format == Format::hdf5 ? "q.h5" : "q.csv");
    const tool::RecordingInfo info = synthetic_info(kDefaultRack, false);
    // A lost gap and a sync marker in block 5, which the full queue drops.
    const std::vector<StreamFault> faults = {{MarkerKind::lost, 5 * 4096 + 64, 128},
                                             {MarkerKind::sync, 5 * 4096 + 1000, 0},
                                             {MarkerKind::lost, 9 * 4096, 64}};
    std::vector<kvda::reader::Block> blocks = synthetic_blocks(info, 10 * 4096, 4096, faults);
    Outcome out = synthetic_outcome(info, blocks, Outcome::End::complete);
    size_t block_bytes = 0;
    for (const kvda::reader::SlotRows &r : blocks[1].slots)
      block_bytes += r.codes.size() * 4;

    tool::WorkPool pool(2);
    auto gate = std::make_unique<GateWriter>(
        tool::open_writer(format, path, info, tool::WriterOptions{}, pool));
    GateWriter &g = *gate;
    tool::Recorder recorder(std::move(gate), pool, info.frame_rate, 3 * block_bytes);
    recorder.push(std::move(blocks[0]));
    // Block 0 is being written (its samples still held), 1 and 2 fill the queue.
    ASSERT_TRUE(g.wait_entered());
    for (size_t i = 1; i < 9; ++i)
      recorder.push(std::move(blocks[i]));
    const tool::RecorderState s = recorder.state();
    EXPECT_EQ(s.dropped_frames, 6u * 4096);
    EXPECT_EQ(s.dropped_blocks, 6u);
    EXPECT_DOUBLE_EQ(s.queue_share, 1.0);
    g.open();
    ASSERT_TRUE(wait_until(30, [&] { return recorder.state().queue_share == 0; }));
    recorder.push(std::move(blocks[9]));
    recorder.finish(out);
    EXPECT_EQ(out.dropped_frames, 6u * 4096);
    EXPECT_EQ(out.gaps.overrun_frames, 6u * 4096);
    EXPECT_EQ(out.gaps.lost_frames, 64u);  // the gap inside the dropped blocks is part of theirs

    const RecordingFile r =
        format == Format::hdf5 ? read_hdf5_recording(path) : read_csv_recording(path);
    EXPECT_EQ(r.end, "complete");
    EXPECT_EQ(r.statistics.at("dropped_frames"), 6 * 4096);
    EXPECT_EQ(r.statistics.at("overrun_frames"), 6 * 4096);
    EXPECT_EQ(r.statistics.at("lost_frames"), 64);
    if (format == Format::hdf5) {
      EXPECT_EQ(r.attributes.at("data_lost").number(), 1);
    }
    ASSERT_EQ(r.markers.size(), 3u);
    EXPECT_EQ(r.markers[0].kind, "overrun");
    EXPECT_EQ(r.markers[0].frame, 3u * 4096);
    EXPECT_EQ(r.markers[0].frames, 6u * 4096);
    EXPECT_EQ(r.markers[1].kind, "sync");  // a point marker of a dropped block stays
    EXPECT_EQ(r.markers[1].frame, 5u * 4096 + 1000);
    EXPECT_EQ(r.markers[2].kind, "lost");
    const SlotTable &t = r.slot(1);  // 16 frames per row
    ASSERT_EQ(t.rows, 10u * 4096 / 16);
    for (size_t row = 0; row < t.rows; ++row) {
      const bool dropped = row >= 3 * 256 && row < 9 * 256;
      const bool lost = row >= 9 * 256 && row < 9 * 256 + 4;
      EXPECT_EQ(std::isnan(t.at(row, 7)), dropped || lost) << "row " << row;
    }
  }
}

}  // namespace
}  // namespace kvda::tooltest
