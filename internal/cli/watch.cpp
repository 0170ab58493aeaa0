// "marvek status --watch": the status now and at every change, from the service's "watch" stream.
#include <string>

#include "internal/cli/commands.h"

namespace marvek::cli {

int watchStatus(const base::Context& ctx, const Env& env, bool json) {
  bool first = true;
  base::Error bad;
  base::Error err = env.Watch(ctx, "watch", [&](const base::Json& data) {
    proto::Status status;
    if (base::Error e = proto::FromJson(data, status)) {
      bad = base::Prefix("unreadable answer from marvekd: ", e);
      return false;
    }
    if (json) {
      writeJSONLine(env, proto::ToJson(status));
    } else {
      if (!first) write(env.Stdout, "\n");
      printStatus(env, status);
    }
    first = false;
    return true;
  });
  if (bad) return report(env, bad);
  // Ctrl+C is how watching ends.
  if (base::Is(err, base::Canceled)) return kExitOK;
  return report(env, err);
}

}  // namespace marvek::cli
