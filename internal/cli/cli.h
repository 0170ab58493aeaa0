// The frame of the marvek program: the replaceable environment Env that every
// command handler receives, Run (the global --socket option, help, version and
// the dispatch to one command), the per-command option parsing, the uniform
// report of a failed control call, and the exit codes. The command handlers
// themselves are in commands.h. One command runs per process, on one thread:
// Env and Run are not shared. The program starts no other thread; SIGINT and
// SIGTERM end the root context through a descriptor that its waits poll.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/proto/client.h"
#include "internal/proto/records.h"

namespace marvek::cli {

inline constexpr char kDefaultSocket[] = "/run/marvek/marvekd.sock";

// Exit codes of the program.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;       // a control call failed, or the sign-in did not succeed
inline constexpr int kExitUsage = 2;        // wrong use: the service was not contacted
inline constexpr int kExitCancelled = 130;  // SIGINT or SIGTERM while waiting

using Duration = std::chrono::nanoseconds;
// Sends one control request (proto::Call bound to a socket path).
using CallFunc = std::function<base::Error(const base::Context& ctx, const std::string& cmd, const proto::Args& args,
                                           const proto::Into& result, Duration timeout)>;

// Follows a streaming request (proto::Watch bound to a socket path): `each` gets the data of every
// line until it returns false.
using WatchFunc = std::function<base::Error(const base::Context& ctx, const std::string& cmd,
                                            const std::function<bool(const base::Json& data)>& each)>;

// Everything a command touches outside itself. Every field may be set by the
// caller (tests replace writers, the call, the terminal test, the waiting and
// the clock); defaults() fills the unset ones.
class Env {
 public:
  base::TextWriter Stdout;           // normal output; default: standard output
  base::TextWriter Stderr;           // messages, usage errors, option summaries; default:
                                     // standard error
  std::string Socket;                // control socket path; empty means kDefaultSocket
  CallFunc Call;                     // default: proto::Call bound to Socket as it is when the
                                     // default is made
  std::function<bool()> IsTerminal;  // default: standard output (the fd) is a character device
  std::function<base::Error(const base::Context&, Duration)> Sleep;  // default: ctx.SleepFor
  std::function<base::Time()> Now;                                   // default: the system clock
  WatchFunc Watch;  // default: proto::Watch bound to Socket as it is when the default is made

  // Fills the unset fields as described above; idempotent.
  void defaults();

 private:
  // Set when defaults() made Call: Run then rebinds it when --socket changes
  // Socket.
  bool defaultCall = false;
  bool defaultWatch = false;  // the same for Watch

  friend int Run(const base::Context& ctx, const std::vector<std::string>& args, Env env);
};

// Runs the command line `args` (the words after the program name); returns the
// exit code.
int Run(const base::Context& ctx, const std::vector<std::string>& args, Env env);

// The usage text, each line ended by a line feed.
const std::string& usageText();

// An option set named "marvek <cmd>" that returns its parse errors and writes
// its messages and option summary to env.Stderr.
base::FlagSet newFlags(const std::string& cmd, const Env& env);

// Parses `args` with `flags`; returns the positional arguments when parsing
// succeeded and there are exactly `want` of them. Otherwise nullopt, with the
// message already on the flag set's output ("marvek <cmd> takes N argument(s)"
// for a wrong count).
std::optional<std::vector<std::string>> parse(base::FlagSet& flags, const std::vector<std::string>& args, int want);

// Prints the error of a failed control call to env.Stderr (with advice where
// there is some) and returns the exit code: kExitCancelled for a cancelled
// call, otherwise kExitFailed.
int report(const Env& env, const base::Error& err);

// The device-limit paragraph: the plan's limit, the active devices and how to
// take a slot.
void printPaused(const base::TextWriter& w, const proto::Paused& paused);

// Writes `text` with `w` when the writer is set.
void write(const base::TextWriter& w, std::string_view text);

// `s` without surrounding white space, in upper case.
std::string countryUpper(std::string_view s);

}  // namespace marvek::cli
