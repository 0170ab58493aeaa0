// The command handlers of marvek and their output helpers. Every handler takes
// the root context, the words after its command word and the Env, and returns
// the exit code; it parses its options, sends its control request through
// env.Call and prints the answer. Used by one thread at a time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/cli/cli.h"
#include "internal/proto/records.h"

namespace marvek::cli {

int cmdLogin(const base::Context& ctx, const std::vector<std::string>& args, const Env& env);
// An 8-byte sign-in code as two groups of 4 joined by "-"; any other code unchanged.
std::string prettyCode(const std::string& code);
// The code's remaining validity: "N min" rounded to the nearest minute (at least 1), or
// "a few minutes" when nothing is left.
std::string roundMinutes(Duration d);
int cmdLogout(const base::Context& ctx, const std::vector<std::string>& args, const Env& env);
int cmdServers(const base::Context& ctx, const std::vector<std::string>& args, const Env& env);
int cmdConnect(const base::Context& ctx, const std::vector<std::string>& args, const Env& env);
int cmdDisconnect(const base::Context& ctx, const std::vector<std::string>& args, const Env& env);
int cmdStatus(const base::Context& ctx, const std::vector<std::string>& args, const Env& env);
int cmdActivate(const base::Context& ctx, const std::vector<std::string>& args, const Env& env);
int cmdAutoConnect(const base::Context& ctx, const std::vector<std::string>& args, const Env& env);
int cmdKillSwitch(const base::Context& ctx, const std::vector<std::string>& args, const Env& env);
int cmdDoctor(const base::Context& ctx, const std::vector<std::string>& args, const Env& env);
int cmdMetrics(const base::Context& ctx, const std::vector<std::string>& args, const Env& env);
int cmdWait(const base::Context& ctx, const std::vector<std::string>& args, const Env& env);
// "status --watch": prints the status (as printStatus, records apart by an empty line; or with
// `json` one compact JSON record per line) now and at every change, until Ctrl+C (exit 0).
int watchStatus(const base::Context& ctx, const Env& env, bool json);

// "-" for an empty text (the empty load and status cells of the server table), otherwise
// the text.
std::string dash(const std::string& s);

// Time-out of the "status" request.
inline constexpr std::chrono::seconds kStatusTimeout{20};

// Writes `value` to env.Stdout as JSON indented by two blanks, then a line
// feed. '<', '>' and
// '&' (and U+2028, U+2029) inside strings are written as \u escapes, so the
// output can be pasted into HTML or a script safely. Write errors are ignored.
void writeJSON(const Env& env, const base::OJson& value);
// The same as one compact line (NDJSON).
void writeJSONLine(const Env& env, const base::OJson& value);

// The value of the State row of printStatus: "connected", "signed out", "paused (device limit)".
std::string stateText(const proto::Status& status);

// The person-readable status: one "Label:      value" row per item, in a fixed
// order.
void printStatus(const Env& env, const proto::Status& status);

// "name (city, country)": the name (the id when it has none), then whichever of
// city and country are set.
std::string serverLabel(const proto::ConnectedServer& server);

// A short elapsed time, counts cut down: "42s", "5m", "3h 7m", "2d 4h".
// Negative counts as 0.
std::string ago(std::chrono::nanoseconds d);

}  // namespace marvek::cli
