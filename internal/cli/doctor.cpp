// marvek doctor: the service checks what a connection needs, with its own rights; one line per
// check (ok, warn or fail, the check, what was found), or the report as JSON. The exit code
// says whether a check failed.
#include <string>
#include <vector>

#include "internal/base/tabwriter.h"
#include "internal/cli/commands.h"
#include "internal/cli/terminal_text.h"
#include "internal/proto/doctor_report.h"

namespace marvek::cli {

namespace {

// The service bounds each of its checks (at most about 5 s in all); this leaves it room.
constexpr Duration kDoctorTimeout = std::chrono::seconds(15);

}  // namespace

int cmdDoctor(const base::Context& ctx, const std::vector<std::string>& args, const Env& env) {
  base::FlagSet flags = newFlags("doctor", env);
  bool json = false;
  flags.BoolVar(json, "json", false, "machine-readable output");
  if (!parse(flags, args, 0)) return kExitUsage;

  proto::DoctorReport found;
  if (base::Error err = env.Call(ctx, "doctor", {}, found, kDoctorTimeout)) return report(env, err);
  if (json) {
    writeJSON(env, proto::ToJson(found));
  } else {
    base::TabWriter table(0, 4, 2, ' ');
    // The service's words, and the panel's and the core's inside them, escaped: a line feed
    // in a detail cannot forge another check's line.
    for (const proto::DoctorCheck& c : found.checks) {
      table.Write(terminalText(c.result) + "\t" + terminalText(c.check) + "\t" + terminalText(c.detail) + "\n");
    }
    write(env.Stdout, table.Flush());
  }
  return found.failed() ? kExitFailed : kExitOK;
}

}  // namespace marvek::cli
