/* The public header used from pure C: every declaration compiles, and the exported data and
 * functions resolve against the shared library. */
#include <stdio.h>
#include <string.h>

#include "kvda.h"

/* The flag bits and model codes are integer constant expressions in C, with the record's values. */
#define CHECK_CONSTANT(name, cond) typedef char check_##name[(cond) ? 1 : -1]
CHECK_CONSTANT(class_mask, KVDA_FLAG_CLASS_MASK == 0x0F);
CHECK_CONSTANT(v3_clock, KVDA_FLAG_V3_CLOCK == 0x10);
CHECK_CONSTANT(two_tables, KVDA_FLAG_TWO_TABLES == 0x20);
CHECK_CONSTANT(interleaved, KVDA_FLAG_INTERLEAVED == 0x40);
CHECK_CONSTANT(decimated, KVDA_FLAG_DECIMATED == 0x100);
CHECK_CONSTANT(flags_fit, (KVDA_FLAG_DECIMATED | KVDA_FLAG_INTERLEAVED | KVDA_FLAG_TWO_TABLES |
                           KVDA_FLAG_V3_CLOCK | KVDA_FLAG_CLASS_MASK) <= 0xFFFF);
CHECK_CONSTANT(models, KVDA_MODEL_NONE == 0 && KVDA_MODEL_10 == 10 && KVDA_MODEL_11 == 11 &&
                           KVDA_MODEL_12 == 12 && KVDA_MODEL_15 == 15 && KVDA_MODEL_16 == 16 &&
                           KVDA_MODEL_17 == 17 && KVDA_MODEL_31 == 31 && KVDA_MODEL_34 == 34 &&
                           KVDA_MODEL_85 == 85);

/* A switch over the codes, as an application writes one. */
static const char *model_name(const kvda_slot_t *slot) {
  switch (slot->type) {
    case KVDA_MODEL_NONE:
      return "empty";
    case KVDA_MODEL_85:
      return (slot->flags & KVDA_FLAG_DECIMATED) ? "bridge, decimated" : "bridge";
    default:
      return "other";
  }
}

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
  if (strcmp(model_name(&kvdcfg[0]), "empty") != 0) return 5;
  printf("C view: record %u bytes, table %u bytes\n", (unsigned)sizeof(kvda_slot_t),
         (unsigned)sizeof kvdcfg);
  return 0;
}
