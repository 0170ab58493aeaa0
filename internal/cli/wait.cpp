// "marvek wait [--timeout DURATION] [STATE]": follows the service's "watch" stream until the
// status is in the wanted state, for scripts and units that need the tunnel (or the sign-in)
// before they go on.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/defer.h"
#include "internal/base/duration.h"
#include "internal/base/quote.h"
#include "internal/base/unicode.h"
#include "internal/cli/commands.h"

namespace marvek::cli {

namespace {

using Wanted = bool (*)(const proto::Status&);

// Signed out counts as disconnected (no tunnel either way); signed in is any state but signed out.
const struct {
  std::string_view word;
  Wanted reached;
} kStates[] = {
    {"connected", [](const proto::Status& s) { return s.state == proto::kStateConnected; }},
    {"disconnected",
     [](const proto::Status& s) { return s.state == proto::kStateDisconnected || s.state == proto::kStateLoggedOut; }},
    {"signed-in", [](const proto::Status& s) { return s.state != proto::kStateLoggedOut; }},
    {"signed-out", [](const proto::Status& s) { return s.state == proto::kStateLoggedOut; }},
};

}  // namespace

int cmdWait(const base::Context& ctx, const std::vector<std::string>& args, const Env& env) {
  base::FlagSet flags = newFlags("wait", env);
  std::string timeoutText;
  flags.StringVar(timeoutText, "timeout", "",
                  "give up after `DURATION` (for example 30s, 5m or 1h30m; default: never)");
  if (flags.Parse(args)) return kExitUsage;
  if (flags.Args().size() > 1) {
    write(env.Stderr, "marvek: " + flags.Name() + " takes at most 1 argument(s)\n");
    return kExitUsage;
  }
  const std::string word = flags.Args().empty() ? "connected" : flags.Args()[0];
  // In any letter case, as the other commands take their words.
  const std::string lower = base::ToLower(word);
  Wanted reached = nullptr;
  for (const auto& s : kStates) {
    if (lower == s.word) reached = s.reached;
  }
  if (!reached) {
    write(env.Stderr,
          "marvek: unknown state " + base::Quote(word) + " (connected, disconnected, signed-in or signed-out)\n");
    return kExitUsage;
  }
  std::optional<Duration> timeout;
  if (!timeoutText.empty()) {
    auto d = base::ParseDuration(timeoutText);
    if (!d.ok()) {
      write(env.Stderr,
            "marvek: invalid value " + base::Quote(timeoutText) + " for --timeout: " + d.error().text() + "\n");
      return kExitUsage;
    }
    if (d->count() < 0) {
      write(env.Stderr, "marvek: --timeout must not be negative\n");
      return kExitUsage;
    }
    if (d->count() > 0) timeout = *d;
  }

  base::Context waitCtx = ctx;
  base::CancelFunc cancel;
  if (timeout) std::tie(waitCtx, cancel) = base::WithTimeout(ctx, *timeout);
  base::Defer release([&] {
    if (cancel) cancel();
  });
  std::optional<std::string> current;
  bool done = false;
  base::Error bad;
  base::Error err = env.Watch(waitCtx, "watch", [&](const base::Json& data) {
    proto::Status status;
    if (base::Error e = proto::FromJson(data, status)) {
      bad = base::Prefix("unreadable answer from marvekd: ", e);
      return false;
    }
    current = stateText(status);
    done = reached(status);
    return !done;
  });
  if (done) return kExitOK;
  if (bad) return report(env, bad);
  // The time-out, not Ctrl+C, and the service had answered.
  if (timeout && current && base::Is(err, base::DeadlineExceeded) && !ctx.Err()) {
    write(env.Stderr, "marvek: still " + *current + " after " + base::FormatDuration(*timeout) + "\n");
    return kExitFailed;
  }
  return report(env, err);
}

}  // namespace marvek::cli
