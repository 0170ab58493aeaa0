// The "connect" and "disconnect" commands: replacing the connection session under connMu.
#include "internal/daemon/daemon.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/pick.h"
#include "internal/daemon/session.h"

namespace marvek::daemon {

Daemon::Answer<proto::Status> Daemon::connect(const base::Context& ctx, const proto::ConnectArgs& args) {
  base::MutexLock conn(connMu);
  if (!loggedIn()) return fail(ErrNotSignedIn);
  stopSession();

  auto list = fetchServers(ctx);
  if (!list.ok()) return fail(list.error());
  auto chosen = PickServer(*list, args.serverID, args.country);
  if (!chosen.ok()) return fail(chosen.error());

  auto started = startSession(Target{chosen->ID, chosen->Name, chosen->Country, chosen->City}, false);
  if (!started.ok()) return proto::MakeError("INTERNAL", started.error().text());
  const std::shared_ptr<session>& s = *started;

  if (base::WaitAny({&s->first, &ctx}) == 0) {
    base::Error result = s->first.Recv().value_or(base::Canceled);
    if (!result) return status();
    s->done.Wait();
    // Ended by the panel signing the device out while this request waited: say so, rather
    // than "cancelled".
    if (base::Is(result, base::Canceled) && !ctx.Done() && !loggedIn()) return fail(ErrNotSignedIn);
    return fail(result);
  }
  s->cancel();
  s->done.Wait();
  return fail(ctx.Err());
}

proto::Status Daemon::disconnect() {
  base::MutexLock conn(connMu);
  stopSession();
  setLastErr("");
  return status();
}

}  // namespace marvek::daemon
