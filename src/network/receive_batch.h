// How both receivers take datagrams off msock: in batches, one system call each, with a short
// pause after a receive that did not fill its batch, so that at the rack's real pace one wake-up
// takes the datagrams of a millisecond instead of a single one. Receiver thread only.
#ifndef KVDA_RECEIVE_BATCH_H
#define KVDA_RECEIVE_BATCH_H

#include "platform/platform.h"

namespace kvda::net {

// Datagrams per receive at most.
constexpr int kReceiveBatch = platform::kMaxBatch;

// The pause after a receive that found the socket drained, in microseconds. It bounds what a
// datagram waits before it is handled; the datagrams that gather meanwhile at the rack's highest
// rate (about 16 per millisecond, 21 KB) are a small part of what the 1 MiB receive buffer holds
// (58 ms), and the stop, which looks at do_quit before every receive, is delayed by at most this.
// Not longer: 2 ms would save a fifth of the receiver's CPU, but frames would reach the frame
// count in steps of 2 ms, and a reader's fit of frames to host time would be twice as noisy.
constexpr int kGatherPauseUs = 1000;

// The pause in use (kGatherPauseUs unless set); 0 turns it off. Set it only while no receiver
// runs: benchmarks compare pauses with it.
void set_gather_pause_us(int microseconds);
int gather_pause_us();

// Points the batch at the receivers' buffers, each taking at most `limit` bytes of a datagram
// (at most kV2MaxDatagram), and prepares it for receiving.
void open_receive_batch(platform::DatagramBatch &batch, int limit);

// One receive into the batch: how many datagrams arrived, or 0 after a time-out or an error.
int receive_batch(platform::DatagramBatch &batch);

// Whether a received datagram may feed the ring: only the rack's, when its address is known.
bool from_rack(const platform::Datagram &d);

// After a receive that took `received` datagrams: a receive that filled its batch means more are
// probably waiting and is followed at once by the next; one that took fewer found the socket
// drained, and the next waits a moment so that it takes a batch. No pause once a stop is asked
// for, and none after a time-out, whose receive has already waited.
void pause_after_receive(int received);

}  // namespace kvda::net

#endif
