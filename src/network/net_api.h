// The network module's entries as device control and autobalance call them. On Linux they are
// exported and declared by kvda.h; the Windows builds keep them internal, so they are declared
// here for those builds (without KVDA_API, which would import them from the DLL).
#ifndef KVDA_NET_API_H
#define KVDA_NET_API_H

#include "kvda.h"

#if !KVDA_LINUX_ONLY
extern "C" {
int kvda_get_frame_count(void);
void net_ctl_clear_stats(void);
int net_ctl_validate_ip(const char *text, void *address_out);
int net_ctl_start(uint32_t *buffer, int length, const char *address, int *version, char *id_text,
                  int id_len);
int net_ctl_read(int address, void *buffer, int len);
int net_ctl_write(int command, const void *data, int len);
void net_ctl_stop(void);
int do_kvda85_autobalance(uint32_t *buffer, int mask);
extern int kvda_debug;
extern int kvda_service_mode;
}
#endif

#endif
