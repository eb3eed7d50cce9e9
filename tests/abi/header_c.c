/* The public header used from pure C: every declaration compiles, and the exported data and
 * functions resolve against the shared library. */
#include <stdio.h>
#include <string.h>

#include "kvda.h"

static void KVDA_CALL on_init(void) {}
static const uint8_t *KVDA_CALL on_blank(int slot) {
  (void)slot;
  return NULL;
}

int main(void) {
  kvda_stats_t st;
  kvda_set_init_callback(on_init);
  kvda_set_eeprom_callback(on_blank);
  kvda_set_init_callback(NULL);
  kvda_set_eeprom_callback(NULL);
  kvda_get_stats(&st);
  if (strcmp(kvda_version, "3.3") != 0) return 1;
  if (sizeof kvdcfg != 8 * sizeof(kvda_slot_t)) return 2;
  if (kvdcfg[0].type != 0) return 3;
  if (st.packets != 0 || st.lost_packets != 0) return 4;
  printf("C view: record %u bytes, table %u bytes\n", (unsigned)sizeof(kvda_slot_t),
         (unsigned)sizeof kvdcfg);
  return 0;
}
