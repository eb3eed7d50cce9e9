// What the simulator's default rack puts on its channels (kvda-racksim's documented default
// rack: sines of a different frequency on every channel of slots 0, 1 and 3, and a 50 Hz sine on
// the bridge of slot 2 riding on an offset set by the channel's potentiometer), and the checks
// that a recording recovers them.
#pragma once

#include "recording_file.h"

namespace kvda::tooltest {

struct ExpectedSine {
  double amplitude, frequency, mean;
  bool mean_known;
};

ExpectedSine default_rack_signal(int slot, int channel);

// Tolerances the checks use, relative to the expected value (frequency, amplitude) or absolute
// in the range's units (mean).
constexpr double kFrequencyTolerance = 0.005;
constexpr double kAmplitudeTolerance = 0.01;
constexpr double kMeanTolerance = 0.01;

// Fits every channel of the slot and compares with the default rack's signal; the channel's
// frequency tells that the columns are in channel order.
void expect_default_signals(const SlotTable &table);

// The bridge (slot 2): each channel's mean sits at its potentiometer offset, computed from the
// recording's calibration attributes with the potentiometers at their default 127.
void expect_bridge_offsets(const SlotTable &table);

// Channel c of the table against the default rack's sine at its known frequency: the phase,
// amplitude and mean fitted over the samples present, then every sample present within a small
// tolerance of the fit. A sample shifted in time by a frame or more, or taken from another
// channel, misses it; after a gap of unknown length of the recording r, whose length nothing
// tells, the fit starts afresh. Returns the samples that miss; adds the missing ones to *missing
// (a version-2 recording may begin inside its first row: those samples are no loss).
size_t samples_off_their_signal(const RecordingFile &r, const SlotTable &t, size_t c,
                                size_t *missing);

// The missing samples whose frame lies inside no marker's span of missing frames (the first
// one is reported as a test failure with the file's markers).
size_t missing_outside_markers(const RecordingFile &r, const SlotTable &t);

}  // namespace kvda::tooltest
