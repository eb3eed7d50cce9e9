/* The 32-bit DLL as a program that loads it at run time sees it: functions found through
 * GetProcAddress under their stdcall-decorated names, data under plain names, and a stdcall
 * blank-EEPROM callback. Runs against a simulated rack whose slot 1 holds a blank EEPROM. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "kvda.h"

typedef uint32_t *(__stdcall *init_fn)(int, const char *);
typedef void(__stdcall *close_fn)(void);
typedef void(__stdcall *set_cb_fn)(kvda_eeprom_callback_t);
typedef int(__stdcall *update_fn)(int);

static int called_slot = -1;
static const uint8_t header[16] = {10, 0, 'B', 'L', 'A', 'N', 'K', '-', '1', 0};

/* stdcall: removes its argument from the stack; a cdecl mismatch would corrupt the caller. */
static const uint8_t *__stdcall blank(int slot) {
  called_slot = slot;
  return header;
}

#define CHECK(cond)                                         \
  do {                                                      \
    if (!(cond)) {                                          \
      fprintf(stderr, "%d: failed: %s\n", __LINE__, #cond); \
      return 1;                                             \
    }                                                       \
  } while (0)

int main(void) {
  const char *addr = getenv("KVDA_TEST_ADDR");
  HMODULE dll = LoadLibraryA("libkvda32.dll");
  CHECK(dll != NULL);
  init_fn init = (init_fn)(void *)GetProcAddress(dll, "_kvda_init@8");
  close_fn close = (close_fn)(void *)GetProcAddress(dll, "_kvda_close@0");
  set_cb_fn set_cb = (set_cb_fn)(void *)GetProcAddress(dll, "_kvda_set_eeprom_callback@4");
  update_fn update = (update_fn)(void *)GetProcAddress(dll, "_kvda_update@4");
  kvda_slot_t *cfg = (kvda_slot_t *)(void *)GetProcAddress(dll, "kvdcfg");
  char *message = (char *)(void *)GetProcAddress(dll, "kvda_message");
  const char *const *version = (const char *const *)(void *)GetProcAddress(dll, "kvda_version");
  CHECK(init && close && set_cb && update && cfg && message && version);
  CHECK(GetProcAddress(dll, "kvda_init") == NULL); /* only the decorated name exists */
  CHECK(strcmp(*version, "3.3") == 0);

  set_cb(blank);
  uint32_t *ring = init(1 << 20, addr ? addr : "127.0.0.1");
  if (ring == NULL) fprintf(stderr, "init: %s\n", message);
  CHECK(ring != NULL);
  CHECK(called_slot == 1);
  CHECK(cfg[1].type == 10 && strcmp(cfg[1].serial, "BLANK-1") == 0);
  CHECK(cfg[1].calibration != NULL && cfg[1].calibration[0].offset == -10.0f);
  CHECK(update(9) < 0);
  close();
  printf("decorated exports and stdcall callback: ok\n");
  return 0;
}
