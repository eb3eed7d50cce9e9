// The simulator's own signal model, packet by packet, against recordings.
#include "sent_samples.h"

#include <gtest/gtest.h>

#include <cmath>

#include "expected_stream.h"

namespace kvda::servetest {
namespace {

// Rebuilds the codes that the rack sent and holds recordings against them, or against each other.
// SentSamples::codes walks the expected packets and gives two lists of equal length: a code, and
// at the same index the packet that carried it. expect_sent uses the second list to decide whether
// a sample must be NaN or must equal the calibrated or raw code. expect_same_frames needs no
// model: it lines two recordings up by frame number and compares the rows they share.
constexpr uint64_t kPacketFrames = 64;

// The top three bits of a word hold the slot (0xE0000000 gives 7) and the low 24 bits, masked out
// in codes(), hold the code.
uint32_t word_slot(uint32_t w) {
  return w >> 29;
}

// A row of a slot spans this many frames; from the file's attribute.
uint64_t frames_per_row(const tooltest::SlotTable &t) {
  return static_cast<uint64_t>(t.attributes.at("frames_per_row").number());
}

}  // namespace

SentSamples::SentSamples(const kvda::sim::Rack &rack)
    : expected_(std::make_unique<kvda::soak::ExpectedStream>(rack, rack.config())) {}

// Defined here and not in the header, because the unique_ptr needs the complete ExpectedStream to
// delete it and the header only declares that class.
SentSamples::~SentSamples() = default;

void SentSamples::codes(int slot, uint64_t first_frame, size_t samples,
                        std::vector<uint32_t> *codes, std::vector<uint64_t> *packets) const {
  codes->clear();
  packets->clear();
  std::vector<uint32_t> words;
  // Frame 640 starts at packet 10. The slot must be one that the packets carry, since the loop
  // ends only when enough codes are found.
  for (uint64_t k = first_frame / kPacketFrames; codes->size() < samples; ++k) {
    expected_->packet(k, &words);
    for (const uint32_t w : words) {
      if (static_cast<int>(word_slot(w)) != slot || codes->size() >= samples) continue;
      codes->push_back(w & 0xFFFFFFu);
      packets->push_back(k);
    }
  }
}

void expect_sent(const tooltest::RecordingFile &r, const tooltest::RecordingFile &hdf5, bool raw,
                 const SentSamples &sent, uint64_t first_frame,
                 const std::function<bool(uint64_t)> &dropped) {
  ASSERT_FALSE(r.slots.empty());
  for (const tooltest::SlotTable &t : r.slots) {
    ASSERT_GT(t.rows, 0u) << "slot " << t.slot;
    std::vector<uint32_t> codes;
    std::vector<uint64_t> packets;
    sent.codes(t.slot, first_frame, t.rows * t.channels, &codes, &packets);
    const tooltest::SlotTable &cal = hdf5.slot(t.slot);
    const std::vector<double> &scale = cal.attributes.at("calibration_scale").numbers;
    const std::vector<double> &offset = cal.attributes.at("calibration_offset").numbers;
    size_t wrong = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
      // Samples lie row after row: with 4 channels, sample 9 is row 2, channel 1. Each channel has
      // its own scale and offset.
      const size_t c = i % t.channels;
      const double got = t.values[i];
      if (dropped(packets[i])) {
        // The counter moves only on a bad sample, because && evaluates it last. The first five are
        // printed and the rest just counted, so a broken recording does not flood the log.
        if (!std::isnan(got) && wrong++ < 5) {
          ADD_FAILURE() << "slot " << t.slot << " sample " << i
                        << ": a dropped packet's sample reads " << got;
        }
        continue;
      }
      // Values as float32, which both files keep exactly (CSV as the shortest text of it).
      const bool same = raw ? got == codes[i]
                            : static_cast<float>(got) ==
                                  static_cast<float>(codes[i]) * static_cast<float>(scale[c]) +
                                      static_cast<float>(offset[c]);
      const double want = raw ? codes[i]
                              : static_cast<float>(codes[i]) * static_cast<float>(scale[c]) +
                                    static_cast<float>(offset[c]);
      if (!same && wrong++ < 5) {
        ADD_FAILURE() << "slot " << t.slot << " row " << i / t.channels << " channel " << c << ": "
                      << got << ", the rack sent " << want << " (code " << codes[i] << ")";
      }
    }
    EXPECT_EQ(wrong, 0u) << "slot " << t.slot << ": samples that differ from what the rack sent";
  }
}

void expect_same_frames(const tooltest::RecordingFile &a, uint64_t a_first,
                        const tooltest::RecordingFile &b, uint64_t b_first,
                        const tooltest::RecordingFile &hdf5) {
  ASSERT_EQ(a.slots.size(), b.slots.size());
  for (size_t s = 0; s < a.slots.size(); ++s) {
    const tooltest::SlotTable &x = a.slots[s], &y = b.slots[s];
    ASSERT_EQ(x.channels, y.channels);
    const uint64_t per_row = frames_per_row(hdf5.slot(x.slot));
    // The shared frames, end exclusive. With 64 frames per row, a from 640 with 10 rows and b from
    // 960 with 10 rows share 960 to 1280: rows 15 to 19 of the run, which are rows 5 to 9 of a and
    // 0 to 4 of b. Both first frames are taken to lie on row boundaries.
    const uint64_t start = std::max(a_first, b_first),
                   end = std::min(a_first + x.rows * per_row, b_first + y.rows * per_row);
    ASSERT_GT(end, start) << "the recordings share no frames";
    size_t differ = 0;
    for (uint64_t row = start / per_row; row < end / per_row; ++row) {
      for (size_t c = 0; c < x.channels; ++c) {
        const float u = static_cast<float>(x.at(row - a_first / per_row, c));
        const float v = static_cast<float>(y.at(row - b_first / per_row, c));
        // NaN never equals itself, so a sample missing from both needs its own test.
        if (!(u == v || (std::isnan(u) && std::isnan(v)))) ++differ;
      }
    }
    EXPECT_EQ(differ, 0u) << "slot " << x.slot << ": samples of the same frames differ";
  }
}

}  // namespace kvda::servetest
