// The autobalance module's exported entry (Linux only): a thin shim over its procedure, on the
// ring the caller names.
#include "autobalance/autobalance.h"
#include "kvda.h"

#if KVDA_LINUX_ONLY
extern "C" KVDA_API int do_kvda85_autobalance(uint32_t *buffer, int mask) {
  return kvda::ab::balance(kvda::net::RingView{buffer, mask});
}
#endif
