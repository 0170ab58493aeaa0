// The kill switch owner: when the filter is put in force, replaced or removed.
#include "internal/daemon/killswitch.h"

#include "internal/api/client.h"
#include "internal/base/fs.h"
#include "internal/daemon/account.h"
#include "internal/daemon/daemon.h"

namespace marvek::daemon {

// The result wraps ErrKillSwitch, so Account::fail can recognise it and answer KILL_SWITCH, while
// the text carries the cause and the command that gets the user out.
base::Error killSwitchFailure(const base::Error& why) {
  return base::Error::Wrap(
      ErrKillSwitch.text() + ": " + why.text() + "; turn the kill switch off with `marvek killswitch off`",
      ErrKillSwitch);
}

namespace {

// The filter for `tunnelInterface`; the resolvers are read at every change, so the service's own
// lookups may use the ones the system has now.
firewall::Rules rulesFor(const std::string& tunnelInterface, const std::string& resolvConf, bool session) {
  firewall::Rules r;
  r.tunnelInterface = tunnelInterface;
  r.session = session;
  auto conf = base::ReadFile(resolvConf);
  // An unreadable resolver file is no error: the rules are then built without resolvers taken from
  // it.
  if (conf.ok()) r.resolvers = firewall::Resolvers(*conf);
  return r;
}

}  // namespace

base::Error ApplyKillSwitchAtBoot(const std::string& statePath) {
  auto loaded = state::Store(statePath).Load();
  if (!loaded.ok()) return base::Prefix("loading state: ", loaded.error());
  // A stored mode that does not parse compares unequal to kAlways, so it too leaves the filter
  // alone.
  if (firewall::ParseMode(loaded->state.KillSwitch) != firewall::Mode::kAlways) return {};
  if (base::Error e = firewall::NewNftFirewall()->Apply(rulesFor(kDefaultInterface, "/etc/resolv.conf", false))) {
    return killSwitchFailure(e);
  }
  return {};
}

KillSwitch::KillSwitch(const Config& c, Account& a) : cfg(c), log(*c.Log), account(a) {}

firewall::Mode KillSwitch::mode() {
  // A stored value that does not parse counts as off.
  return firewall::ParseMode(account.record().KillSwitch).value_or(firewall::Mode::kOff);
}

uint32_t KillSwitch::mark() { return mode() == firewall::Mode::kOff ? 0 : firewall::kMark; }

base::Error KillSwitch::check() { return cfg.env.Firewall->Check(rulesFor(cfg.Interface, cfg.ResolvConf, true)); }

base::Error KillSwitch::enforceLocked(firewall::Mode m, bool session) {
  // Off removes the filter whatever the session, and on removes it when there is no session. What
  // remains is on with a session, or always: on with true applies the session filter, always with
  // false applies the one without a session.
  if (m == firewall::Mode::kOff || (m == firewall::Mode::kOn && !session)) return cfg.env.Firewall->Remove();
  return cfg.env.Firewall->Apply(rulesFor(cfg.Interface, cfg.ResolvConf, session));
}

void KillSwitch::atStart(bool sessionComing) {
  base::MutexLock l(mu);
  const firewall::Mode m = mode();
  // The mark is set before the early return below, so the panel client gets its 0 when the setting
  // is off as well.
  cfg.env.API->SetMark(mark());
  // Recorded even when the setting is off, because a later set() reads it to choose the filter.
  protecting = sessionComing;
  // Off: nothing was installed (turning it off removed the rules), and nothing is touched.
  if (m == firewall::Mode::kOff) return;
  if (base::Error e = enforceLocked(m, protecting)) {
    log.Error("cannot set up the kill switch rules", {{"mode", std::string(firewall::ModeName(m))}, {"err", e}});
  }
}

base::Error KillSwitch::sessionStarting() {
  base::MutexLock l(mu);
  const firewall::Mode m = mode();
  if (m != firewall::Mode::kOff) {
    if (base::Error e = enforceLocked(m, true)) return killSwitchFailure(e);
  }
  // Reached only once the filter is in force or not needed; a failure above leaves the flag as it
  // was.
  protecting = true;
  return {};
}

void KillSwitch::sessionStopped() {
  base::MutexLock l(mu);
  const firewall::Mode m = mode();
  const bool was = protecting;
  protecting = false;
  // With on and no protected session there is no filter to take away. Always goes on even then and
  // applies its filter without a session.
  if (m == firewall::Mode::kOff || (!was && m == firewall::Mode::kOn)) return;
  if (base::Error e = enforceLocked(m, false)) {
    log.Error("cannot change the kill switch rules", {{"mode", std::string(firewall::ModeName(m))}, {"err", e}});
  }
}

base::Error KillSwitch::set(firewall::Mode m) {
  base::MutexLock l(mu);
  const std::string name = m == firewall::Mode::kOff ? "" : std::string(firewall::ModeName(m));
  if (m == firewall::Mode::kOff) {
    // A failed save returns before the mark and the filter are touched, so the stored setting and
    // the rules still agree.
    if (base::Error e = account.setKillSwitch(name)) return e;
    cfg.env.API->SetMark(0);
    if (base::Error e = cfg.env.Firewall->Remove()) return base::Prefix("cannot remove the kill switch rules: ", e);
    return {};
  }
  // The filter first: a setting that could not be enforced is not stored.
  if (base::Error e = enforceLocked(m, protecting)) return killSwitchFailure(e);
  cfg.env.API->SetMark(firewall::kMark);
  // When the save fails, mode() is read again to put back the filter and the mark of whatever
  // setting the record holds now.
  if (base::Error e = account.setKillSwitch(name)) {
    (void)enforceLocked(mode(), protecting);
    cfg.env.API->SetMark(mark());
    return e;
  }
  return {};
}

}  // namespace marvek::daemon
