// `kvda serve`: checks the options and who may reach the sockets, binds them, takes the rack
// with the same settings as `kvda record`, and serves it until told to end.
#include <cstdio>

#include "errors.h"
#include "interrupt.h"
#include "remote_commands.h"
#include "serve_server.h"
#include "session.h"
#include "slot_settings.h"

namespace kvda::tool {
namespace {

// The control socket lets its clients start, stop and reconfigure the rack: off this host it
// needs CURVE with a list of the clients let in.
ServeSecurity security_of(const ServeOptions &o) {
  if (o.curve_key.empty() != o.curve_clients.empty()) {
    throw UsageError("--curve-key and --curve-clients go together");
  }
  if (o.curve_data && o.curve_key.empty()) {
    throw UsageError("--curve-data needs --curve-key and --curve-clients");
  }
  if (o.curve_key.empty() && !is_local_endpoint(o.control)) {
    throw UsageError("--control " + o.control +
                     " may be reached from other hosts: that needs CURVE (--curve-key and "
                     "--curve-clients; --make-keys makes keys), or bind it to 127.0.0.1");
  }
  ServeSecurity s;
  if (!o.curve_key.empty()) {
    s.server = read_key_pair(o.curve_key);
    s.clients = read_public_keys(o.curve_clients);
    s.curve_data = o.curve_data;
  }
  if (!is_local_endpoint(o.publish) && !s.curve_data) {
    std::fprintf(stderr,
                 "kvda serve: note: the data socket %s is open: anyone who can reach it may "
                 "read the stream (--curve-data protects it)\n",
                 o.publish.c_str());
  }
  return s;
}

}  // namespace

int run_serve(const ServeOptions &o) {
  if (!o.make_keys.empty()) {
    std::fputs(make_keys(o.make_keys).c_str(), stdout);
    return kExitOk;
  }
  const SlotSettings settings = parse_slot_settings(o.channels, o.ranges);
  const int ring = checked_ring_samples(o.ring);
  const ServeSecurity security = security_of(o);

  zmq::context_t context(1);
  Server server(context, o, security);
  InterruptGuard guard;
  auto session = std::make_unique<Session>(o.address, ring);
  note_streaming(*session, "kvda serve");
  apply_settings(settings.counts, settings.ranges, o.divisor);
  if (InterruptGuard::signal() != 0) return kExitOk;
  if (o.reconnect) {
    server.reconnect_with(
        ReconnectPlan{o.address, ring, false, settings, o.divisor, o.reconnect_for});
  }
  return server.run(session);
}

}  // namespace kvda::tool
