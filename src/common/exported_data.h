// The exported data objects that kvda.h declares for Linux applications only (kvda_debug,
// kvda_service_mode), declared here for the library's own files on every build: the Windows
// builds keep them as private variables of the same meaning.
#ifndef KVDA_EXPORTED_DATA_H
#define KVDA_EXPORTED_DATA_H

#include "kvda.h"

#if !KVDA_LINUX_ONLY
extern "C" {
extern int kvda_debug;
extern int kvda_service_mode;
}
#endif

#endif
