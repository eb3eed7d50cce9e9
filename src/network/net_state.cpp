// Storage of the network module's private state, with its values at load.
#include "network/net_state.h"

namespace kvda::net {

platform::socket_t tsock = platform::kNoSocket;
platform::socket_t msock = platform::kNoSocket;
std::uint32_t rack_address = 0;
platform::thread_t udptid = platform::kNoThread;
std::atomic<int> do_quit{0};

std::mutex ptr_lock;  // constexpr constructor: usable before kvda_init and after kvda_close
int buffer_ptr = 0;
frame_count_t frame_cnt = 0;
kvda_stats_t kvda_stats{};
kvda_stats_t xs{};

std::atomic<int> new_stream{0};
std::atomic<int> sync_mod_0_ch_0{0};
std::atomic<int> stream_divisor{0};
int ext_sync_state = -1;

alignas(16) std::uint8_t pktbuf64[kV2MaxDatagram];

}  // namespace kvda::net
