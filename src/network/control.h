// Internal side of the control channel and the rack connection: the message routine for failed
// system calls, the bound on how long a request waits for the rack server, and the pieces of the
// connection set-up that tests look at directly.
#ifndef KVDA_CONTROL_H
#define KVDA_CONTROL_H

#include <cstdint>

#include "common/codes.h"

namespace kvda::net {

// Writes "<prefix>: <description of error>" into kvda_message, cut to fit. The one-argument form
// describes the calling thread's last socket error, so call it before anything else can change it.
void t_perror(msg prefix);
void t_perror(msg prefix, int error);

// How long a request waits for each piece of the rack server's reply before the control
// connection is given up. 5000 ms unless a test sets it; values below 1 are taken as 1.
constexpr int kDefaultRequestTimeoutMs = 5000;
void set_request_timeout_ms(int milliseconds);
int request_timeout_ms();

// An overall bound on a run of requests (kvda_init's): from bound_requests_for on, every request
// also ends at that time, and one made after it fails at once with -2 and gives the connection
// up. requests_ran_out reports whether the bound cut a request short since it was set.
// While the bound is paused (around application code), its time does not run.
void bound_requests_for(int milliseconds);
void pause_bound();
void resume_bound();
void unbound_requests();
bool requests_ran_out();

// Closes the control connection after a failed exchange, so a reply that may still arrive can
// never be read as the answer to a later request; later requests fail at once with -1.
void give_up_control();

// Reads the rack version from an identification text: "RT_RACK_v" followed by a decimal number
// (leading blanks and a sign allowed, clamped to int). False when there is no number there.
bool parse_rack_version(const char *text, int *version);

// Local UDP port of the stream socket bound by the last successful bind, 0 before any.
std::uint16_t stream_port();

// First and last local UDP ports tried for the stream socket.
constexpr int kFirstStreamPort = 3666;
constexpr int kLastStreamPort = 3729;
constexpr int kRackControlPort = 3666;

}  // namespace kvda::net

#endif
