// The mean value of every active channel of some slots over a short stretch of acquisition,
// read through the ring reader with the slots' current calibration pairs: what `kvda balance`
// shows before and after it balances.
#pragma once

#include <map>
#include <vector>

#include "session.h"

namespace kvda::tool {

// Slot -> one mean per active channel, in the units of the channel's range (NaN for a channel
// without samples). Starts and stops acquisition; throws Failure when no data comes.
std::map<int, std::vector<double>> slot_means(const Session &session, const std::vector<int> &slots,
                                              double seconds);

}  // namespace kvda::tool
