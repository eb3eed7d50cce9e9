// Storage of the autobalance module's state.
#include "autobalance/ab_state.h"

namespace kvda::ab {

int avg_count_85 = 0;
int rate_85 = 0;

}  // namespace kvda::ab
