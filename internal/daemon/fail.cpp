// Failure reporting: the mapping of internal errors to control errors, the wording of the
// panel's account refusals and the device-limit report.
#include "internal/api/types.h"
#include "internal/base/build_config.h"
#include "internal/daemon/account.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/killswitch.h"
#include "internal/daemon/runner.h"
#include "internal/daemon/status_board.h"
#include "internal/singbox/config.h"

namespace marvek::daemon {

// A refusal that is reworded keeps its code in parentheses, so the user can still quote the
// panel's own term. Both entitlement codes share one wording: ENTITLEMENT_EXPIRED reads "your
// account has no active plan (ENTITLEMENT_EXPIRED)". A code without a wording here falls back to
// the error's own text.
std::string describeAPIError(const api::Error& err) {
  const std::string site = base::kAccountSite;
  const std::string& code = err.Code;
  if (code == "QUOTA_EXCEEDED") return "the traffic quota of the plan is used up (QUOTA_EXCEEDED)";
  if (code == "EMAIL_NOT_VERIFIED") return "verify your e-mail address on " + site + " first (EMAIL_NOT_VERIFIED)";
  if (code == "ENTITLEMENT_EXPIRED" || code == "ENTITLEMENT_INACTIVE") {
    return "your account has no active plan (" + code + ")";
  }
  if (code == "DEVICE_LIMIT_REACHED") {
    return "the plan's device limit is reached: remove a device on " + site + "/account first (DEVICE_LIMIT_REACHED)";
  }
  return err.Text();
}

// The tests run from the specific to the general and the first match wins. An error that already
// carries a control error passes through unchanged, and whatever nothing recognises is reported as
// a failure to reach the service. A new internal error therefore needs its own test above that
// last line.
proto::Error Account::fail(const base::Error& err) {
  if (auto answered = base::As<proto::Error>(err)) return *answered;
  if (base::Is(err, ErrNotSignedIn)) return proto::MakeError("NOT_LOGGED_IN", "not signed in: run `marvek login`");
  if (base::Is(err, ErrNoMatchingServer)) return proto::MakeError("NO_SERVER", err.text());
  if (base::Is(err, singbox::ErrNoSupportedTransport) || base::Is(err, ErrCoreNotFound)) {
    return proto::MakeError("CORE_ERROR", err.text());
  }
  if (base::Is(err, base::Canceled)) return proto::MakeError("INTERNAL", "cancelled");
  if (base::Is(err, ErrKillSwitch)) return proto::MakeError("KILL_SWITCH", err.text());
  if (auto p = api::AsError(err)) {
    // This code must be caught before the general wording: it becomes DEVICE_PAUSED with the
    // device report, not an UPSTREAM_ERROR.
    if (p->Code == "DEVICE_OVER_LIMIT") return pausedError();
    return proto::MakeError("UPSTREAM_ERROR", describeAPIError(*p));
  }
  return proto::MakeError("UPSTREAM_ERROR", "cannot reach the Marvek service: " + err.text());
}

// The report is copied under mu and turned into JSON after the lock is released. Without a stored
// report the answer has the same code and message but no data.
proto::Error Account::pausedError() {
  std::optional<proto::Paused> report;
  {
    base::MutexLock l(mu);
    report = paused;
  }
  proto::Error e = proto::MakeError(
      "DEVICE_PAUSED",
      "this device is paused: the plan allows fewer devices. Run `marvek activate` to use this device instead");
  if (report) e.data = base::Dump(proto::ToJson(*report));
  return e;
}

// A null err clears the pause. Otherwise the limit and the devices are copied out of the error
// before mu is taken.
void Account::setPaused(const api::Error* err) {
  std::optional<proto::Paused> report;
  if (err) {
    proto::Paused p;
    p.deviceLimit = err->DeviceLimit;
    for (const auto& d : err->ActiveDevices) {
      p.activeDevices.push_back(proto::Device{d.ID, d.Name, d.Platform, d.LastSeenAt});
    }
    report = std::move(p);
  }
  base::MutexLock l(mu);
  // A repeated report with the same content stops here, so publishing happens on a change only.
  if (paused == report) return;
  paused = std::move(report);
  publishLocked(std::nullopt);
}

}  // namespace marvek::daemon
