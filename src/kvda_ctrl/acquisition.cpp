// Starting and stopping the rack's stream and the sampling clock: the run bit and the clock words
// of the controller's command register block (altera_cmdreg, register block 8), the per-slot
// sample rates and decimation, and the wait for a stopped stream to really go quiet.
#include <cstdint>

#include "kvda_ctrl/ctrl_api.h"
#include "kvda_ctrl/ctrl_ops.h"
#include "kvda_ctrl/ctrl_ops_update.h"
#include "kvda_ctrl/ctrl_state.h"
#include "network/net_api.h"
#include "platform/platform.h"

namespace kvda::ctrl {

namespace {

// A stopped stream counts as quiet once the frame count has stayed put for kQuietPolls polls in
// a row; frames still in flight when the run bit clears are given kMaxPolls polls to drain.
constexpr int kPollMs = 10;
constexpr int kQuietPolls = 10;
constexpr int kMaxPolls = 50;

int wait_for_quiet_stream() {
  int reference = net::frame_count();
  int quiet = 0;
  for (int poll = 0; poll < kMaxPolls; ++poll) {
    platform::sleep_ms(kPollMs);
    const int now = net::frame_count();
    if (now != reference) {
      reference = now;
      quiet = 0;
      continue;
    }
    if (++quiet == kQuietPolls) {
      kvda_started = 0;
      return 0;
    }
  }
  set_message<msg::cannot_stop>();
  return -4;
}

}  // namespace

int kvda_start_stop(int start) {
  if (!require_initialised()) return -1;
  return set_run_bit(start);
}

int set_run_bit(int start) {
  clear_message();
  const int wanted = start != 0 ? 1 : 0;
  if (wanted == kvda_started) return 0;

  // The new stream is announced before the run bit goes out, so the receiver takes the stream's
  // first packet as its start: announced after the write, packets arriving in between would be
  // judged against the previous stream (dropped as out of order, or decoded with its table).
  if (wanted) {
    net::set_stream_divisor(clock_divisor);
    net::clear_stats();
  }
  altera_cmdreg[0] = static_cast<std::uint16_t>(wanted ? clock_divisor | kRunBit : clock_divisor);
  const int r = write_regs(kCommandBlock, 1, altera_cmdreg);
  if (r < 0) return r;
  if (!wanted) return wait_for_quiet_stream();

  kvda_started = 1;
  return 0;
}

int set_altera_clocking() {
  altera_cmdreg[2] = 0;
  int decimated_class = -1;
  for (int s = 0; s < 8; ++s) {
    kvda_slot_t &rec = kvdcfg[s];
    kvda_slot_t &shadow = shadow_kvdcfg[s];
    if (rec.type == 0) continue;
    const bool decimated = clock_divisor < rec.min_divisor;
    if (decimated)
      decimated_class = rec.flags & KVDA_FLAG_CLASS_MASK;  // the highest slot's class wins

    const double rate = slot_sample_rate(clock_divisor, rec.min_divisor, rec.num_channels);
    rec.sample_rate = rate;
    shadow.sample_rate = rate;
    if (altera_v3) {
      // Each record keeps its own other bits, so an unapplied edit of the application's flags
      // never reaches the shadow this way.
      const unsigned bit = decimated ? KVDA_FLAG_DECIMATED : 0u;
      rec.flags = static_cast<std::uint16_t>((rec.flags & ~KVDA_FLAG_DECIMATED) | bit);
      shadow.flags = static_cast<std::uint16_t>((shadow.flags & ~KVDA_FLAG_DECIMATED) | bit);
      if (decimated) altera_cmdreg[2] = static_cast<std::uint16_t>(altera_cmdreg[2] | (1u << s));
    }
  }
  // Older controllers take the divisor with the next start or stop command.
  if (!altera_v3) return 0;

  altera_cmdreg[4] = static_cast<std::uint16_t>(decimated_class < 0 ? 0 : 1u << decimated_class);
  altera_cmdreg[0] = clock_divisor;
  return write_regs(kCommandBlock, 5, altera_cmdreg);
}

// 0 when the divisor is in effect, the violated bound (a usable divisor) when it is refused, and
// a negative control-channel result when the controller could not be told. The whole argument
// is compared with the bounds, so a value above 65535 is refused with max_clkdiv rather than
// cut to its low 16 bits (which would turn 65584 into 48).
int set_clock_divisor(int divisor) {
  if (kvda_started) {
    set_message<msg::clock_while_running>();
    return -1;
  }
  if (divisor < static_cast<int>(min_clkdiv)) return min_clkdiv;
  if (divisor == static_cast<int>(clock_divisor)) return 0;
  if (divisor > static_cast<int>(max_clkdiv)) return max_clkdiv;
  clock_divisor = static_cast<std::uint16_t>(divisor);
  return set_altera_clocking();
}

int get_clock(double *base_clock, int *min_divisor, int *max_divisor) {
  if (base_clock != nullptr) *base_clock = kBaseClock;
  if (min_divisor != nullptr) *min_divisor = min_clkdiv;
  if (max_divisor != nullptr) *max_divisor = max_clkdiv;
  return clock_divisor;
}

}  // namespace kvda::ctrl
