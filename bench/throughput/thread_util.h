// Threads of a benchmark run: the CPU time a thread has used, and keeping a thread on one CPU
// so that the sender and the receiver never take turns on the same one.
#pragma once

#include <cstdint>

namespace kvda::bench {

// CPU time of a running thread (a pthread_t), in seconds; 0 if it cannot be read.
double thread_cpu_seconds(std::uintptr_t pthread_handle);

// Keeps a thread on one CPU (cpu < 0: leaves it alone); false if the system refuses.
bool pin_thread(std::uintptr_t pthread_handle, int cpu);

// Milliseconds the hypervisor has so far kept this virtual CPU from running although it had
// work ("steal" time); 0 on bare metal, -1 if unknown. Time a receiver cannot run is time its
// socket buffer fills.
long long steal_ms(int cpu);

// Two CPUs this process may use, for the sender and the receiver: the two that were idle the
// longest over a short look at the system's counters. False when it may use only one.
bool pick_cpus(int *sender, int *receiver);

}  // namespace kvda::bench
