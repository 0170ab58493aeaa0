// The "servers" command: the account's server list from the panel as sorted control records,
// fetched once for every request that comes while a fetch is under way.
#include "internal/api/client.h"
#include "internal/base/defer.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/pick.h"

namespace marvek::daemon {

// One fetch and the requests waiting for it. It runs on a task of its own so that a request
// that hangs up does not cut it short for the others; the last request to leave cancels it.
struct Daemon::ServersFlight {
  base::CancelFunc cancel;
  base::Event done;
  // Set before done: the encoded list, or the control error.
  std::variant<std::shared_ptr<const std::string>, proto::Error> result;
  int waiters = 0;  // guarded by the Daemon's serversMu
};

Daemon::Answer<std::shared_ptr<const std::string>> Daemon::servers(const base::Context& ctx) {
  std::shared_ptr<ServersFlight> f;
  {
    base::MutexLock l(serversMu);
    if (!serversFlight) {
      auto made = std::make_shared<ServersFlight>();
      auto [fctx, cancel] = base::WithCancel(base::Context::Background());
      made->cancel = cancel;
      if (!tasks.Go([this, made, fctx = fctx] {
            base::Defer fire([&] {
              {
                base::MutexLock held(serversMu);
                if (serversFlight == made) serversFlight.reset();
              }
              made->done.Set();
            });
            auto list = account_.servers(fctx);
            if (!list.ok()) {
              made->result = account_.fail(list.error());
              return;
            }
            auto text = proto::Reply::Of(serverList(*list)).Encode();
            if (!text.ok()) {
              made->result = proto::MakeError("INTERNAL", text.error().text());
              return;
            }
            made->result = std::make_shared<const std::string>(std::move(*text));
          })) {
        cancel();
        return proto::MakeError("INTERNAL", "internal error: cannot start a task");
      }
      serversFlight = made;
    }
    f = serversFlight;
    f->waiters++;
  }
  const bool answered = base::WaitAny({&f->done, &ctx}) == 0;
  {
    base::MutexLock l(serversMu);
    // The last request to give up ends the fetch: nobody is left to answer.
    if (--f->waiters == 0 && !answered) {
      if (serversFlight == f) serversFlight.reset();
      f->cancel();
    }
  }
  if (!answered) return account_.fail(ctx.Err());
  return f->result;
}

}  // namespace marvek::daemon
