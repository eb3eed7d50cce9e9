// What the simulated rack (running in the test's process) sent, sample by sample, and the
// check that a recording made through `kvda serve` holds exactly that: every value is the
// sent code through the file's calibration pair (or the code itself, for converter codes), and
// only the samples of packets the rack dropped are missing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kvda/sim/rack.h"
#include "recording_file.h"

namespace kvda::soak {
class ExpectedStream;
}

namespace kvda::servetest {

class SentSamples {
 public:
  // Reads the rack's registers as the server left them: construct once the stream runs.
  explicit SentSamples(const kvda::sim::Rack &rack);
  ~SentSamples();
  // `samples` codes of `slot` from frame `first_frame` (a multiple of 64) on, in row order, and
  // the index of the packet that carried each.
  void codes(int slot, uint64_t first_frame, size_t samples, std::vector<uint32_t> *codes,
             std::vector<uint64_t> *packets) const;

 private:
  std::unique_ptr<kvda::soak::ExpectedStream> expected_;
};

// `dropped(k)`: the rack did not send data packet k of the stream. The calibration pairs and
// the rows' frames come from `hdf5`, a recording of the same run in HDF5 (CSV files carry them
// only as text); `codes`: the recording holds converter codes.
void expect_sent(const tooltest::RecordingFile &recording, const tooltest::RecordingFile &hdf5,
                 bool codes, const SentSamples &sent, uint64_t first_frame,
                 const std::function<bool(uint64_t)> &dropped);

// Rows of every slot, sample for sample as float32, in the frames both recordings hold (NaN
// equal to NaN); the rows' frames come from `hdf5` as above.
void expect_same_frames(const tooltest::RecordingFile &a, uint64_t a_first,
                        const tooltest::RecordingFile &b, uint64_t b_first,
                        const tooltest::RecordingFile &hdf5);

}  // namespace kvda::servetest
