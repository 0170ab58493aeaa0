// The account's server list from the panel, and the "servers" command answering it as sorted
// control records.
#include "internal/api/client.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/pick.h"

namespace marvek::daemon {

base::Result<std::vector<api::Server>> Daemon::fetchServers(const base::Context& ctx) {
  std::vector<api::Server> list;
  base::Error err = call(ctx, [&](const std::string& token, const std::string& deviceID) -> base::Error {
    auto got = cfg.API->Servers(ctx, token, deviceID);
    if (!got.ok()) return got.error();
    list = std::move(*got);
    return {};
  });
  if (err) return err;
  return list;
}

Daemon::Answer<std::vector<proto::Server>> Daemon::servers(const base::Context& ctx) {
  auto list = fetchServers(ctx);
  if (!list.ok()) return fail(list.error());
  return serverList(*list);
}

}  // namespace marvek::daemon
