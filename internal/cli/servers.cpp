// marvek servers: the locations the service offers, as an aligned table or as JSON.
#include <string>
#include <vector>

#include "internal/base/tabwriter.h"
#include "internal/cli/commands.h"
#include "internal/cli/terminal_text.h"
#include "internal/proto/records.h"

namespace marvek::cli {

namespace {

constexpr Duration kServersTimeout = std::chrono::seconds(20);

}  // namespace

std::string dash(const std::string& s) { return s.empty() ? "-" : s; }

int cmdServers(const base::Context& ctx, const std::vector<std::string>& args, const Env& env) {
  base::FlagSet flags = newFlags("servers", env);
  bool json = false;
  flags.BoolVar(json, "json", false, "machine-readable output");
  if (!parse(flags, args, 0)) return kExitUsage;

  std::vector<proto::Server> servers;
  if (base::Error err = env.Call(ctx, "servers", {}, servers, kServersTimeout)) return report(env, err);
  if (json) {
    writeJSON(env, proto::ToJson(servers));  // an absent list is written as []
    return kExitOK;
  }
  base::TabWriter table(0, 4, 2, ' ');
  table.Write("COUNTRY\tCITY\tNAME\tLOAD\tSTATUS\tID\n");
  for (const proto::Server& s : servers) {
    // Escaping keeps a tab or a line feed in a name from adding cells or lines.
    table.Write(terminalText(s.country) + "\t" + terminalText(s.city) + "\t" + terminalText(s.name) + "\t" +
                terminalText(dash(s.load)) + "\t" + terminalText(dash(s.status)) + "\t" + terminalText(s.id) + "\n");
  }
  write(env.Stdout, table.Flush());
  return kExitOK;
}

}  // namespace marvek::cli
