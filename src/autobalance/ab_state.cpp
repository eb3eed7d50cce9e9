// Storage of the autobalance module's state.
#include "autobalance/ab_state.h"

namespace kvda::ab {

std::uint32_t *data_buffer = nullptr;
int buf_ptr_mask = 0;
int avg_count_85 = 0;
int rate_85 = 0;

}  // namespace kvda::ab
