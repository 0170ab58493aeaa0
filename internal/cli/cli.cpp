/*
 * Turns a command line into one handler call and an exit code. Run fills the unset parts of Env,
 * consumes leading socket options, answers help and version itself and looks up other words in a
 * table. A handler then builds its options with newFlags, checks them with parse, talks to the
 * service through env.Call or env.Watch, and hands a failed call to report, which picks both the
 * message and the exit code. Env's callables must be filled before a handler runs, since handlers
 * call them without testing them.
 */
#include "internal/cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "internal/base/build_config.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/unicode.h"
#include "internal/cli/commands.h"
#include "internal/cli/terminal_text.h"
#include "internal/proto/errno.h"
#include "internal/proto/proto.h"

namespace marvek::cli {

void write(const base::TextWriter& w, std::string_view text) {
  if (w) w(text);
}

namespace {

using Handler = int (*)(const base::Context&, const std::vector<std::string>&, const Env&);

struct Command {
  std::string_view word;
  Handler handler;
};

// Run compares whole words against this table in order. The usage text is written separately, so a
// new command needs an entry in both places; help and version are absent because Run handles them
// before the lookup.
constexpr Command kCommands[] = {
    {"login", cmdLogin},           {"logout", cmdLogout},   {"servers", cmdServers},   {"connect", cmdConnect},
    {"disconnect", cmdDisconnect}, {"status", cmdStatus},   {"activate", cmdActivate}, {"autoconnect", cmdAutoConnect},
    {"killswitch", cmdKillSwitch}, {"metrics", cmdMetrics}, {"doctor", cmdDoctor},     {"wait", cmdWait},
};

// Shared by report and printPaused, so both show the same paragraph. A limit of 3 gives "The plan
// allows 3 active device(s)."; zero or less drops that line, and an empty device list adds none,
// but the closing advice is there in every case.
std::string pausedText(const proto::Paused& p) {
  std::string out;
  if (p.deviceLimit > 0) out += "  The plan allows " + std::to_string(p.deviceLimit) + " active device(s).\n";
  for (const auto& d : p.activeDevices) {
    out += "  Active: " + terminalText(d.name) + " (" + terminalText(d.platform) + ")\n";
  }
  out +=
      "  `marvek activate` uses this device instead and pauses the least "
      "recently used one.\n";
  return out;
}

}  // namespace

// Socket is settled before Call and Watch because their defaults copy the path when they are made.
// Fields that are already set stay untouched, so a second call changes nothing.
void Env::defaults() {
  if (!Stdout) Stdout = base::FdWriter(STDOUT_FILENO);
  if (!Stderr) Stderr = base::FdWriter(STDERR_FILENO);
  if (Socket.empty()) Socket = kDefaultSocket;
  if (!Call) {
    // The lambda holds its own copy of the path, so a later change of Socket does not reach it;
    // the flag set below tells Run that this Call may be replaced.
    Call = [socket = Socket](const base::Context& ctx, const std::string& cmd, const proto::Args& args,
                             const proto::Into& result,
                             Duration timeout) { return proto::Call(ctx, socket, cmd, args, result, timeout); };
    defaultCall = true;
  }
  if (!IsTerminal) {
    IsTerminal = [] {
      struct stat st {};
      // A pipe or a regular file gives false, and so does a failed fstat, as with a closed
      // standard output.
      return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
    };
  }
  if (!Sleep) Sleep = [](const base::Context& ctx, Duration d) { return ctx.SleepFor(d); };
  if (!Now) Now = [] { return base::Time::Now(); };
  if (!Watch) {
    Watch = [socket = Socket](const base::Context& ctx, const std::string& cmd,
                              const std::function<bool(const base::Json&)>& each) {
      return proto::Watch(ctx, socket, cmd, each);
    };
    defaultWatch = true;
  }
}

const std::string& usageText() {
  // Built once, on the first call, and returned by reference afterwards. The first piece is made a
  // std::string so that + can join the account site to the literals around it.
  static const std::string text = std::string(
                                      "marvek - control the Marvek VPN daemon (marvekd)\n"
                                      "\n"
                                      "Usage: marvek [--socket PATH] <command> [options]\n"
                                      "\n"
                                      "Commands:\n"
                                      "  login                 sign in: shows a code to approve at ") +
                                  base::kAccountSite +
                                  "\n"
                                  "  logout                sign out  (--remove-device also deletes this "
                                  "device from "
                                  "the account)\n"
                                  "  servers [--json]      list locations\n"
                                  "  connect               connect to the best server\n"
                                  "          --country tr  ... the best server of a country\n"
                                  "          --server ID   ... a specific server (id or name)\n"
                                  "  status [--json]       connection state\n"
                                  "          --watch       ... and again at every change\n"
                                  "  disconnect            disconnect\n"
                                  "  activate              use this device when the plan paused it\n"
                                  "  autoconnect on|off    reconnect to the last server when marvekd "
                                  "starts\n"
                                  "  killswitch [MODE]     show or set the kill switch:\n"
                                  "          on            ... traffic only through the tunnel while "
                                  "connected or reconnecting\n"
                                  "          always        ... also while disconnected and while marvekd is "
                                  "stopped\n"
                                  "          off           ... no rules\n"
                                  "  metrics               print the service's metrics (Prometheus text format)\n"
                                  "  doctor [--json]       check what a connection needs\n"
                                  "  wait [STATE]          wait until connected (or disconnected, signed-in, "
                                  "signed-out)\n"
                                  "          --timeout 1m  ... give up after a time\n"
                                  "  version               print the version\n"
                                  "\n"
                                  "The daemon runs as a system service: sudo systemctl enable --now "
                                  "marvekd\n";
  return text;
}

// Env is taken by value, so the defaults and the socket path set here do not reach the caller's
// object.
int Run(const base::Context& ctx, const std::vector<std::string>& args, Env env) {
  env.defaults();
  size_t i = 0;
  // The global option, only as two words before the command; the last one wins.
  while (args.size() - i >= 2 && (args[i] == "--socket" || args[i] == "-socket")) {
    // With {"--socket", "/a", "--socket", "/b", "status"}, i goes 0, 2, 4 and Socket ends as "/b".
    // An empty path falls back to kDefaultSocket in defaults(). A lone "--socket" has no second
    // word, so it ends the loop and is reported as an unknown command.
    env.Socket = args[i + 1];
    // Only a default is cleared, so that defaults() rebuilds it with the new path. A Call or Watch
    // supplied by the caller stays in place whatever --socket says.
    if (env.defaultCall) env.Call = nullptr;
    if (env.defaultWatch) env.Watch = nullptr;
    env.defaults();
    i += 2;
  }
  // A missing command is wrong use: the text goes to Stderr with kExitUsage, while a request for
  // help gets the same text on Stdout with kExitOK.
  if (i == args.size()) {
    write(env.Stderr, usageText());
    return kExitUsage;
  }
  const std::string& word = args[i];
  if (word == "-h" || word == "help" || word == "--help") {
    write(env.Stdout, usageText());
    return kExitOK;
  }
  if (word == "-v" || word == "version" || word == "--version") {
    write(env.Stdout, std::string("marvek ") + base::kVersion + "\n");
    return kExitOK;
  }
  for (const Command& c : kCommands) {
    if (word == c.word) {
      // The handler gets only the words after its own: {"connect", "--country", "tr"} passes
      // {"--country", "tr"}. When the command is the last word, the range is empty.
      return c.handler(ctx, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()),
                       env);
    }
  }
  write(env.Stderr, "marvek: unknown command " + base::Quote(word) + "\n\n" + usageText());
  return kExitUsage;
}

base::FlagSet newFlags(const std::string& cmd, const Env& env) { return base::FlagSet("marvek " + cmd, env.Stderr); }

// Register the options on `flags` before calling this. Both failures have printed their message by
// the time nullopt comes back, so callers just return kExitUsage.
std::optional<std::vector<std::string>> parse(base::FlagSet& flags, const std::vector<std::string>& args, int want) {
  if (flags.Parse(args)) return std::nullopt;
  if (flags.Args().size() != static_cast<size_t>(want)) {
    // Name() already includes the program name, so the text reads "marvek: marvek autoconnect
    // takes 1 argument(s)".
    write(flags.Output(), "marvek: " + flags.Name() + " takes " + std::to_string(want) + " argument(s)\n");
    return std::nullopt;
  }
  return flags.Args();
}

// Goes from the errors with specific advice to the general case, and the first match decides. Each
// path prints to Stderr, and only cancellation gives a code other than kExitFailed.
int report(const Env& env, const base::Error& err) {
  if (base::Is(err, proto::ErrNotRunning)) {
    write(env.Stderr, "marvek: " + err.text() +
                          "\n"
                          "  Start it with: sudo systemctl enable --now marvekd\n"
                          "  See why it is not running: journalctl -u marvekd -e\n");
    return kExitFailed;
  }
  if (base::Is(err, proto::ErrNoPermission)) {
    write(env.Stderr, "marvek: " + err.text() +
                          "\n"
                          "  Add yourself to the marvek group, then log out and in again:\n"
                          "    sudo usermod -aG marvek $USER\n");
    return kExitFailed;
  }
  if (const proto::Error* e = base::As<proto::Error>(err)) {
    // The message may carry the panel's own words.
    std::string out = "marvek: " + terminalText(e->message) + "\n";
    // The details are optional: if the data is empty, is not valid JSON or does not fit the
    // record, only the paragraph is left out and the message above is still printed.
    if (e->code == "DEVICE_PAUSED" && !e->data.empty()) {
      proto::Paused paused;
      base::Result<base::Json> data = base::ParseJson(e->data);
      // ok() is tested before *data is read, and FromJson returns an error, so `!` means that it
      // succeeded.
      if (data.ok() && !proto::FromJson(*data, paused)) out += pausedText(paused);
    }
    write(env.Stderr, out);
    return kExitFailed;
  }
  if (base::Is(err, base::Canceled)) {
    write(env.Stderr, "marvek: cancelled\n");
    return kExitCancelled;
  }
  write(env.Stderr, "marvek: " + err.text() + "\n");
  return kExitFailed;
}

void printPaused(const base::TextWriter& w, const proto::Paused& paused) { write(w, pausedText(paused)); }

// Trimming comes first, so " de " gives "DE". ToUpper maps one character to one, which leaves a
// sharp s as it is.
std::string countryUpper(std::string_view s) { return base::ToUpper(base::TrimSpace(s)); }

}  // namespace marvek::cli
