// The receivers' batch buffers (one receiver runs at a time) and the pause between receives.
#include "network/receive_batch.h"

#include <cstdint>

#include "network/net_state.h"

namespace kvda::net {

namespace {

// Every opened batch points at these same rows, so a second one would overwrite the first one's
// datagrams.
alignas(16) std::uint8_t batch_buffers[kReceiveBatch][kV2MaxDatagram];
// Not atomic: changing it while the receiver thread reads it would be a data race.
int gather_pause = kGatherPauseUs;

}  // namespace

void set_gather_pause_us(int microseconds) {
  gather_pause = microseconds < 0 ? 0 : microseconds;
}

int gather_pause_us() {
  return gather_pause;
}

void open_receive_batch(platform::DatagramBatch &batch, int limit) {
  batch.count = kReceiveBatch;
  for (int i = 0; i < kReceiveBatch; ++i) {
    batch.datagrams[i] = platform::Datagram{batch_buffers[i], limit, 0, 0, 0};
  }
  platform::prepare_batch(&batch);
}

int receive_batch(platform::DatagramBatch &batch) {
  const int n = platform::recv_batch(msock, &batch);
  // A negative result becomes 0 too, so listen_v2 goes to quiet_v2 and handles no datagram.
  return n > 0 ? n : 0;
}

bool from_rack(const platform::Datagram &d) {
  return rack_address == 0 || d.source_be == rack_address;
}

void pause_after_receive(int received) {
  if (received <= 0 || received >= kReceiveBatch || gather_pause == 0) return;
  // Relaxed order is enough, as this only skips a pause; listen_v2 loads the flag again before its
  // next receive.
  if (do_quit.load(std::memory_order_relaxed) != 0) return;
  platform::pause_us(gather_pause);
}

}  // namespace kvda::net
