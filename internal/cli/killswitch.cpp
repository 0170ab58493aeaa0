// marvek killswitch: shows or sets the kill switch; the service keeps the setting and
// installs or removes the rules.
#include <optional>
#include <string>
#include <vector>

#include "internal/base/quote.h"
#include "internal/base/unicode.h"
#include "internal/cli/commands.h"
#include "internal/cli/terminal_text.h"
#include "internal/proto/records.h"

namespace marvek::cli {

namespace {

// Installing or removing the rules is quick; the bound is the one the other setting
// commands use.
constexpr Duration kKillSwitchTimeout = std::chrono::seconds(20);

constexpr char kKillSwitchUsage[] =
    "Usage of marvek killswitch:\n"
    "  marvek killswitch          show the setting\n"
    "  marvek killswitch MODE     set it to one of:\n"
    "    on      traffic leaves only through the tunnel while connected or reconnecting\n"
    "    always  as on, and also while disconnected and while marvekd is stopped\n"
    "    off     no rules\n";

// The mode a word of "marvek killswitch" names, in any letter case; nullopt for any other
// word (surrounding blanks included).
std::optional<std::string> modeWord(const std::string& word) {
  const std::string w = base::ToLower(word);
  for (const char* mode : {proto::kKillSwitchOff, proto::kKillSwitchOn, proto::kKillSwitchAlways}) {
    if (w == mode) return mode;
  }
  return std::nullopt;
}

}  // namespace

int cmdKillSwitch(const base::Context& ctx, const std::vector<std::string>& args, const Env& env) {
  base::FlagSet flags = newFlags("killswitch", env);
  flags.SetUsage([](const base::FlagSet& f) { write(f.Output(), kKillSwitchUsage); });
  if (flags.Parse(args)) return kExitUsage;
  const std::vector<std::string>& words = flags.Args();
  if (words.size() > 1) {
    write(env.Stderr, "marvek: marvek killswitch takes at most 1 argument\n");
    return kExitUsage;
  }
  proto::Args request;
  if (!words.empty()) {
    std::optional<std::string> mode = modeWord(words.front());
    if (!mode) {
      write(env.Stderr, "marvek: unknown kill switch mode " + base::Quote(words.front()) + ": use off, on or always\n");
      return kExitUsage;
    }
    request = proto::KillSwitchArgs{*mode};
  }

  proto::KillSwitchInfo info;
  if (base::Error err = env.Call(ctx, "killswitch", request, info, kKillSwitchTimeout)) return report(env, err);
  // An answer without a mode has no rules in force.
  write(env.Stdout,
        "Kill switch: " + (info.mode.empty() ? std::string(proto::kKillSwitchOff) : terminalText(info.mode)) + "\n");
  return kExitOK;
}

}  // namespace marvek::cli
