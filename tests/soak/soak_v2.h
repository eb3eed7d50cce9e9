// The version-2 soak: the same long run with a version-2 rack at a moderate rate, its stream
// faults (loss, repeats, reordering, junk after datagrams) switched every few seconds.
#pragma once

#include "kvda/sim/rack.h"

namespace kvda::soak {

// Runs for `minutes` against `cfg` (a version-2 rack); returns the exit status (0: every check
// held).
int soak_v2(const kvda::sim::RackConfig &cfg, double minutes, unsigned seed, int ring_log2);

}  // namespace kvda::soak
