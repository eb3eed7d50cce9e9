// The network module's entries as device control and autobalance call them. The exported
// net_ctl_* and status functions (network/c_api.cpp) are thin shims over these, so no call
// inside the library goes through the exported interface.
#ifndef KVDA_NET_API_H
#define KVDA_NET_API_H

#include <cstdint>

#include "kvda.h"

namespace kvda::net {

// The rack connection: opened once, then requests one at a time, then closed (connection.cpp,
// control.cpp). Results as net_ctl_start, net_ctl_read, net_ctl_write and net_ctl_stop.
int ctl_start(std::uint32_t *buffer, int length, const char *address, int *version, char *id_text,
              int id_len);
int ctl_read(int address, void *buffer, int len);
int ctl_write(int command, const void *data, int len);
void ctl_stop();

// Dotted-decimal IPv4 text into 4 bytes in network order at address_out: 1, or 0 for another
// text. Host names are not resolved.
int validate_ip(const char *text, void *address_out);

// The published status of the ring (ring.cpp), each read under ptr_lock.
int get_buffer_ptr();
int frame_count();  // the low 32 bits of frame_cnt, as a signed number
void get_stats(kvda_stats_t *stats);

// Announces a new stream: published statistics 0 and new_stream set.
void clear_stats();

// The clock divisor of the stream about to be announced (0: unknown), which tells the version-2
// receiver the stream's frame rate. Set before clear_stats.
void set_stream_divisor(int divisor);

// Asks the receiver for one sync marker pair (nothing in service mode).
void sync_frame_request();

}  // namespace kvda::net

#endif
