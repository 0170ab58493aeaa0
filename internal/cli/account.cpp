// marvek logout, marvek activate and marvek autoconnect: the device's standing with the
// account and the reconnect-at-start setting; the service does the work.
#include <optional>
#include <string>
#include <vector>

#include "internal/base/unicode.h"
#include "internal/cli/commands.h"
#include "internal/cli/terminal_text.h"
#include "internal/proto/records.h"

namespace marvek::cli {

namespace {

constexpr Duration kAccountTimeout = std::chrono::seconds(20);

// The setting a word of "marvek autoconnect" names, in any letter case; nullopt for any
// other word (surrounding blanks included).
std::optional<bool> settingWord(const std::string& word) {
  // Lowering first lets one comparison cover "ON", "Yes" and "tRUE". The whole word must match, so
  // "on " and "onn" end in nullopt.
  const std::string w = base::ToLower(word);
  if (w == "on" || w == "yes" || w == "true" || w == "1") return true;
  if (w == "off" || w == "no" || w == "false" || w == "0") return false;
  return std::nullopt;
}

}  // namespace

int cmdLogout(const base::Context& ctx, const std::vector<std::string>& args, const Env& env) {
  base::FlagSet flags = newFlags("logout", env);
  bool removeDevice = false;
  flags.BoolVar(removeDevice, "remove-device", false, "also delete this device from your account");
  if (!parse(flags, args, 0)) return kExitUsage;

  // The record goes out even without the option. The empty fourth argument asks for no answer
  // data, so success is just the absence of an error.
  if (base::Error err = env.Call(ctx, "logout", proto::LogoutArgs{removeDevice}, {}, kAccountTimeout)) {
    return report(env, err);
  }
  write(env.Stdout, "Signed out.\n");
  return kExitOK;
}

int cmdActivate(const base::Context& ctx, const std::vector<std::string>& args, const Env& env) {
  base::FlagSet flags = newFlags("activate", env);
  if (!parse(flags, args, 0)) return kExitUsage;

  proto::ActivateResult result;
  // No argument record is sent here. An answer without data leaves `suspended` empty, and only the
  // first line is printed.
  if (base::Error err = env.Call(ctx, "activate", {}, result, kAccountTimeout)) return report(env, err);
  std::string out = "This device is active now.\n";
  for (const proto::Device& d : result.suspended) {
    // Name and platform come from the answer, so terminalText turns control characters into
    // visible escapes: a carriage return prints as \r instead of moving the cursor.
    out += "  Paused to make room: " + terminalText(d.name) + " (" + terminalText(d.platform) + ")\n";
  }
  write(env.Stdout, out);
  return kExitOK;
}

int cmdAutoConnect(const base::Context& ctx, const std::vector<std::string>& args, const Env& env) {
  base::FlagSet flags = newFlags("autoconnect", env);
  std::optional<std::vector<std::string>> words = parse(flags, args, 1);
  if (!words) return kExitUsage;
  // parse returned exactly one word, so front() has an element. Checking it before the call means
  // that a bad word ends in kExitUsage with no request sent.
  std::optional<bool> on = settingWord(words->front());
  if (!on) {
    write(env.Stderr, "marvek: usage: marvek autoconnect on|off\n");
    return kExitUsage;
  }

  proto::Status status;
  if (base::Error err = env.Call(ctx, "autoconnect", proto::AutoConnectArgs{*on}, status, kAccountTimeout)) {
    return report(env, err);
  }
  // The wording follows the word the user gave; from the answer only lastServer is read.
  if (!*on) {
    write(env.Stdout, "Autoconnect is off.\n");
  } else if (status.lastServer) {
    write(env.Stdout,
          "Autoconnect is on: marvekd reconnects to " + terminalText(serverLabel(*status.lastServer)) + " at start.\n");
  } else {
    // Reached when the answer names no last server, which includes an answer without data.
    write(env.Stdout,
          "Autoconnect is on. Connect once with `marvek connect`; marvekd then reconnects to that server at start.\n");
  }
  return kExitOK;
}

}  // namespace marvek::cli
