// marvek login: starts the device-link sign-in in the service, shows the link, the code,
// the device name and a QR code of the link, then polls every 2 s until the service reports
// the end; Ctrl+C cancels the sign-in in the service.
#include <cinttypes>
#include <cstdio>

#include "internal/base/build_config.h"
#include "internal/cli/commands.h"
#include "internal/cli/qr.h"
#include "internal/cli/terminal_text.h"
#include "internal/proto/records.h"

namespace marvek::cli {

namespace {

constexpr Duration kLoginCallTimeout = std::chrono::seconds(20);
constexpr Duration kPollInterval = std::chrono::seconds(2);
constexpr Duration kCancelTimeout = std::chrono::seconds(5);

// Tells the service to drop the attempt, under a context of its own (the root one has
// ended), and reports the cancellation.
int cancelSignIn(const Env& env) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCancelTimeout);
  (void)env.Call(ctx, "login_cancel", {}, {}, Duration::zero());
  cancel();
  env.Stderr("marvek: sign-in cancelled\n");
  return kExitCancelled;
}

}  // namespace

std::string prettyCode(const std::string& code) {
  if (code.size() != 8) return code;
  return code.substr(0, 4) + "-" + code.substr(4);
}

std::string roundMinutes(Duration d) {
  if (d <= Duration::zero()) return "a few minutes";
  int64_t minutes = (d + std::chrono::seconds(30)) / std::chrono::minutes(1);
  if (minutes < 1) minutes = 1;
  return std::to_string(minutes) + " min";
}

int cmdLogin(const base::Context& ctx, const std::vector<std::string>& args, const Env& env) {
  base::FlagSet flags = newFlags("login", env);
  bool noQR = false, qr = false;
  flags.BoolVar(noQR, "no-qr", false, "do not draw the QR code");
  flags.BoolVar(qr, "qr", false, "draw the QR code even when stdout is not a terminal");
  if (!parse(flags, args, 0)) return kExitUsage;

  proto::LoginInfo info;
  if (base::Error err = env.Call(ctx, "login_start", {}, info, kLoginCallTimeout)) return report(env, err);

  const std::string site = base::kAccountSite;
  std::string text = "To sign in, approve this device in your Marvek account:\n\n";
  // What the panel sent is shown with its control characters escaped.
  text += "  1. Open  " + terminalText(info.url) + "\n";
  text += "     (or go to " + site + "/link on any signed-in device)\n";
  text += "  2. Check that the code is  " + terminalText(prettyCode(info.code)) + "\n";
  text += "     and the device is \"" + terminalText(info.deviceName) + "\", then approve it.\n";
  env.Stdout(text);

  if (!noQR && (qr || env.IsTerminal())) {
    if (auto drawing = DrawQR(info.url)) env.Stdout("\n" + *drawing);
  }
  env.Stdout("\n");
  Duration left = info.expiresAt.IsZero() ? Duration::zero() : info.expiresAt.Sub(env.Now());
  env.Stdout("Waiting for approval (the code is valid for about " + roundMinutes(left) + ")... Ctrl+C cancels.\n");

  for (;;) {
    if (env.Sleep(ctx, kPollInterval)) return cancelSignIn(env);
    proto::LoginState st;
    if (base::Error err = env.Call(ctx, "login_status", {}, st, kLoginCallTimeout)) {
      if (ctx.Done()) continue;  // the next wait returns at once and takes the cancel path
      return report(env, err);
    }
    if (st.state == proto::kLoginPending) continue;
    if (st.state == proto::kLoginApproved) {
      env.Stdout("Signed in. Connect with:  marvek connect\nReconnect automatically at boot:  marvek autoconnect on\n");
      return kExitOK;
    }
    if (st.state == proto::kLoginDenied) {
      env.Stderr("marvek: the sign-in was declined in your account.\n");
    } else if (st.state == proto::kLoginExpired) {
      env.Stderr("marvek: the code expired before it was approved. Run `marvek login` again.\n");
    } else {
      env.Stderr("marvek: " + (st.message.empty() ? std::string("sign-in failed") : terminalText(st.message)) + "\n");
    }
    return kExitFailed;
  }
}

}  // namespace marvek::cli
