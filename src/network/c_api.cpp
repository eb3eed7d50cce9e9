// The network module's exported functions: thin shims over its entries in net_api.h. The
// net_ctl_* functions and kvda_get_frame_count are exported by the Linux build only.
#include "kvda.h"
#include "network/net_api.h"

namespace net = kvda::net;

extern "C" {

KVDA_API int KVDA_CALL kvda_get_buffer_ptr(void) {
  return net::get_buffer_ptr();
}

KVDA_API void KVDA_CALL kvda_get_stats(kvda_stats_t *stats) {
  net::get_stats(stats);
}

KVDA_API void KVDA_CALL kvda_sync_frame_request(void) {
  net::sync_frame_request();
}

#if KVDA_LINUX_ONLY
KVDA_API int kvda_get_frame_count(void) {
  return net::frame_count();
}

KVDA_API void net_ctl_clear_stats(void) {
  net::clear_stats();
}

KVDA_API int net_ctl_validate_ip(const char *text, void *address_out) {
  return net::validate_ip(text, address_out);
}

KVDA_API int net_ctl_start(uint32_t *buffer, int length, const char *address, int *version,
                           char *id_text, int id_len) {
  return net::ctl_start(buffer, length, address, version, id_text, id_len);
}

KVDA_API int net_ctl_read(int address, void *buffer, int len) {
  return net::ctl_read(address, buffer, len);
}

KVDA_API int net_ctl_write(int command, const void *data, int len) {
  return net::ctl_write(command, data, len);
}

KVDA_API void net_ctl_stop(void) {
  net::ctl_stop();
}
#endif

}  // extern "C"
