// marvek connect and marvek disconnect: bring the tunnel up (best server, best server of a
// country, or one named server) or tear it down; the service does the work.
#include <string>
#include <vector>

#include "internal/base/unicode.h"
#include "internal/cli/commands.h"
#include "internal/cli/terminal_text.h"
#include "internal/proto/records.h"

namespace marvek::cli {

namespace {

// A connect may pick a server, fetch its configuration and wait for the tunnel to come up.
constexpr Duration kConnectTimeout = std::chrono::seconds(90);
constexpr Duration kDisconnectTimeout = std::chrono::seconds(50);

}  // namespace

int cmdConnect(const base::Context& ctx, const std::vector<std::string>& args, const Env& env) {
  base::FlagSet flags = newFlags("connect", env);
  std::string country, server;
  flags.StringVar(country, "country", "", "connect to the best server of this country (two-letter code, e.g. tr)");
  flags.StringVar(server, "server", "", "connect to this server (id or name, see `marvek servers`)");
  if (!parse(flags, args, 0)) return kExitUsage;

  // Checked before trimming: a country of blanks next to a server is still both.
  if (!country.empty() && !server.empty()) {
    write(env.Stderr, "marvek: use either --country or --server, not both\n");
    return kExitUsage;
  }
  const std::string_view trimmed = base::TrimSpace(country);
  if (!trimmed.empty() && trimmed.size() != 2) {
    write(env.Stderr, "marvek: --country takes a two-letter country code such as tr or de\n");
    return kExitUsage;
  }

  write(env.Stdout, "Connecting...\n");
  proto::ConnectArgs request{std::string(base::TrimSpace(server)), countryUpper(trimmed)};
  proto::Status status;
  if (base::Error err = env.Call(ctx, "connect", request, status, kConnectTimeout)) return report(env, err);
  if (status.server) {
    write(env.Stdout, "Connected to " + terminalText(serverLabel(*status.server)) + ".\n");
  } else {
    write(env.Stdout, "Connected.\n");
  }
  return kExitOK;
}

int cmdDisconnect(const base::Context& ctx, const std::vector<std::string>& args, const Env& env) {
  base::FlagSet flags = newFlags("disconnect", env);
  if (!parse(flags, args, 0)) return kExitUsage;

  if (base::Error err = env.Call(ctx, "disconnect", {}, {}, kDisconnectTimeout)) return report(env, err);
  write(env.Stdout, "Disconnected.\n");
  return kExitOK;
}

}  // namespace marvek::cli
