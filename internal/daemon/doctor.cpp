// The Daemon's "doctor" command: each check in its own function, under its own deadline.
#include "internal/daemon/doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "internal/api/client.h"
#include "internal/api/http_date.h"
#include "internal/base/fs.h"
#include "internal/base/unicode.h"
#include "internal/daemon/core_version.h"
#include "internal/daemon/daemon.h"
#include "internal/proto/server.h"

namespace marvek::daemon {

namespace {

using proto::DoctorCheck;
using proto::kCheckFail;
using proto::kCheckOK;
using proto::kCheckWarn;

// A child of a context that also ends `d` from now on `clock`: with the real clock through its
// deadline, with a clock that moves by hand when the clock gets there.
class CheckDeadline {
 public:
  // Builds up to two nested contexts. `child` can be cancelled by hand, and when the clock yields
  // a real limit a second one with that deadline hangs below it. The parent's end reaches both, so
  // a check stops at whichever comes first: the caller giving up or its own time.
  CheckDeadline(const base::Context& parent, const base::SteadyClock& clock, Duration d)
      : clock_(clock), at_(clock.Now() + d) {
    auto [child, cancel] = base::WithCancel(parent);
    cancel_ = cancel;
    ctx_ = child;
    if (auto real = clock.RealLimit(at_)) {
      auto [bounded, cancelBounded] = base::WithDeadline(child, *real);
      ctx_ = bounded;
      cancelBounded_ = cancelBounded;
    }
    // The wake gets the cancel function of the outer child, so a clock that moves by hand ends the
    // context even when no real deadline was set. With Now() at 100 s and `d` of 2 s, the wake is
    // due at 102 s.
    token_ = clock.WakeAt(at_, cancel_);
  }
  // The wake is withdrawn first, so none is left registered for a check that has returned.
  // `cancelBounded_` stays unset when the clock gave no real limit, hence the test before the
  // call.
  ~CheckDeadline() {
    clock_.CancelWake(token_);
    if (cancelBounded_) cancelBounded_();
    cancel_();
  }
  // A copy would withdraw the same wake and cancel the same contexts a second time, ending a check
  // that still runs.
  CheckDeadline(const CheckDeadline&) = delete;
  CheckDeadline& operator=(const CheckDeadline&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // Looks at the clock, not at the context, and so tells a timeout from a cancelled parent.
  // Reaching `at_` exactly counts as passed.
  bool passed() const { return clock_.Now() >= at_; }

 private:
  const base::SteadyClock& clock_;
  const base::Clock::time_point at_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_, cancelBounded_;
  uint64_t token_ = 0;
};

std::string octal(mode_t mode) {
  char buf[8];
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
  // becomes "0600". Four octal digits and the terminator fit in `buf`.
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string owner(uid_t uid) { return uid == 0 ? "root" : "uid " + std::to_string(uid); }

// "12 s", "7 min", "3 h": a clock's distance, for people.
std::string distance(std::chrono::seconds d) {
  // The sign is dropped here; checkClock puts it into words. Each unit starts at two, so no
  // singular is needed, and division rounds down: 119 gives "119 s", 120 "2 min", 7199 "119 min",
  // 7200 "2 h" and 172800 "2 days".
  const int64_t s = d.count() < 0 ? -d.count() : d.count();
  if (s < 120) return std::to_string(s) + " s";
  if (s < 2 * 3600) return std::to_string(s / 60) + " min";
  if (s < 2 * 86400) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " days";
}

// What the panel check saw, for the clock check after it.
struct PanelSeen {
  // True once any HTTP status came back, an error status included.
  bool answered = false;
  std::string date;
};

}  // namespace

base::Error openTun() {
  // Opening the device creates no interface, since that takes a further ioctl on the descriptor.
  // O_CLOEXEC keeps a child process started meanwhile from inheriting it.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Error::New(std::strerror(errno));
  ::close(fd);
  return {};
}

namespace {

DoctorCheck checkCore(const base::Context& ctx, const Config& cfg) {
  // The search runs before the deadline is made, so it uses up none of kCoreCheckTime.
  auto exe = cfg.env.FindCore(cfg.SingboxPath);
  if (!exe.ok()) return {"core", kCheckFail, exe.error().text()};
  CheckDeadline deadline(ctx, *cfg.env.Steady, kCoreCheckTime);
  auto line = cfg.env.CoreVersion(deadline.ctx(), *exe);
  if (!line.ok()) {
    // Once the time is up, the error text would only say that the context ended, so the limit is
    // named instead. If the caller cancels earlier, passed() is false and the error's own text is
    // shown.
    const std::string why =
        deadline.passed() ? "no answer within " + std::to_string(kCoreCheckTime.count()) + " s" : line.error().text();
    return {"core", kCheckFail, "`" + *exe + " version` failed: " + base::ClipText(why)};
  }
  return JudgeCoreVersion(*exe, *line);
}

DoctorCheck checkTun(const Config& cfg) {
  if (base::Error e = cfg.env.OpenTun()) {
    return {"tun", kCheckFail, "cannot open /dev/net/tun: " + e.text() + "; the tunnel needs the tun module"};
  }
  return {"tun", kCheckOK, "/dev/net/tun opens"};
}

DoctorCheck checkKillSwitch(KillSwitch& ks) {
  const firewall::Mode m = ks.mode();
  const std::string setting = "(setting: " + std::string(firewall::ModeName(m)) + ")";
  if (base::Error e = ks.check()) {
    // With the switch off nothing depends on the rules yet, so a refusal is only a warning. In
    // another mode it is a failure.
    if (m == firewall::Mode::kOff) {
      return {"kill_switch", kCheckWarn,
              "its rules cannot be installed: " + e.text() + "; turning it on would fail " + setting};
    }
    return {"kill_switch", kCheckFail, "its rules cannot be installed: " + e.text() + " " + setting};
  }
  return {"kill_switch", kCheckOK, "its rules can be installed " + setting};
}

DoctorCheck checkStateFile(const Config& cfg) {
  const std::string& path = cfg.StatePath;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the file is caught by the
  // regular-file test below, whatever it points to.
  if (::lstat(path.c_str(), &st) != 0) {
    return {"state_file", kCheckFail, "cannot read " + path + ": " + std::strerror(errno)};
  }
  if (!S_ISREG(st.st_mode)) return {"state_file", kCheckFail, path + " is not a regular file"};
  const uid_t want = ::geteuid();
  std::string wrong;
  if ((st.st_mode & 07777) != 0600) wrong = "mode " + octal(st.st_mode) + " (want 0600)";
  // Mode and owner are collected into one message, as in "mode 0644 (want 0600), owner uid 1234
  // (want root)". The explicit std::string is needed because two character pointers cannot be
  // added.
  if (st.st_uid != want) {
    wrong += (wrong.empty() ? "" : ", ") + std::string("owner ") + owner(st.st_uid) + " (want " + owner(want) + ")";
  }
  if (!wrong.empty()) return {"state_file", kCheckFail, path + " has " + wrong + "; it holds the device's tokens"};
  return {"state_file", kCheckOK, path + ": mode 0600, owner " + owner(want)};
}

DoctorCheck checkSocket(const Config& cfg) {
  const std::string dir = base::DirOf(cfg.SocketPath);
  struct stat d {};
  struct stat s {};
  if (::stat(dir.c_str(), &d) != 0) return {"socket", kCheckFail, "cannot read " + dir + ": " + std::strerror(errno)};
  if (::lstat(cfg.SocketPath.c_str(), &s) != 0) {
    return {"socket", kCheckFail, "cannot read " + cfg.SocketPath + ": " + std::strerror(errno)};
  }
  // Whoever may write to the socket controls the service.
  if ((s.st_mode & 0006) != 0 || ((d.st_mode & 0002) != 0 && (d.st_mode & S_ISVTX) == 0)) {
    // This comes before the group checks, so an open socket is a failure and not just a warning.
    // 0006 covers reading and writing by others: 0666 matches, 0660 does not. A directory others
    // may write to matches at 0777 but not at 1777, where the sticky bit keeps them from replacing
    // entries they do not own.
    return {"socket", kCheckFail,
            cfg.SocketPath + " (mode " + octal(s.st_mode) + ") in " + dir + " (mode " + octal(d.st_mode) +
                ") is open to every user"};
  }
  const std::optional<unsigned> gid = proto::lookupGID(cfg.Group);
  if (!gid) {
    return {"socket", kCheckWarn, "there is no group " + cfg.Group + ": only root can use " + cfg.SocketPath};
  }
  std::string wrong;
  // The comparison is exact, so a directory at 0755 passes the test above and is still reported
  // here, as a warning.
  if ((d.st_mode & 07777) != 0750 || d.st_gid != *gid) {
    wrong = dir + " has mode " + octal(d.st_mode) + ", group id " + std::to_string(d.st_gid) + " (want 0750, " +
            cfg.Group + ")";
  }
  if ((s.st_mode & 07777) != 0660 || s.st_gid != *gid) {
    wrong += (wrong.empty() ? "" : "; ") + cfg.SocketPath + " has mode " + octal(s.st_mode) + ", group id " +
             std::to_string(s.st_gid) + " (want 0660, " + cfg.Group + ")";
  }
  if (!wrong.empty()) return {"socket", kCheckWarn, wrong + ": members of " + cfg.Group + " may not reach it"};
  return {"socket", kCheckOK, dir + " (0750) and the socket (0660) belong to group " + cfg.Group};
}

DoctorCheck checkPanel(const base::Context& ctx, const Config& cfg, PanelSeen& seen) {
  const api::Client& api = *cfg.env.API;
  CheckDeadline deadline(ctx, *cfg.env.Steady, kPanelCheckTime);
  // The server list without a token: the panel refuses it in its own words.
  const api::Client::Reply r = api.Do(deadline.ctx(), "GET", "/servers", nullptr, nullptr, nullptr, nullptr);
  // Status 0 stands for no HTTP reply at all. It returns before `seen` is filled, which makes
  // checkClock skip its comparison.
  if (r.Status == 0) {
    if (deadline.passed()) {
      return {"panel", kCheckFail,
              "no answer from " + api.Base + " within " + std::to_string(kPanelCheckTime.count()) + " s"};
    }
    return {"panel", kCheckFail, "cannot reach the panel: " + base::ClipText(r.Err.text())};
  }
  // Recorded before the status is judged, so a 503 still gives checkClock a date to compare.
  seen.answered = true;
  seen.date = r.Date;
  const std::optional<api::Error> refusal = api::AsError(r.Err);
  // Tested before the error code, so a 5xx fails even when its body is in the panel's own format.
  if (r.Status >= 500) {
    return {"panel", kCheckFail,
            api.Base + " answers HTTP " + std::to_string(r.Status) + ": the panel is in trouble; try again later"};
  }
  // A 4xx passes only if its body decodes to an error with a code. A 429 with RATE_LIMITED goes on
  // to the ok below, while a 404 with an HTML page fails here.
  if (r.Status >= 400 && (!refusal || refusal->Code.empty())) {
    const std::string status = std::to_string(r.Status);
    return {"panel", kCheckFail,
            api.Base + " answers HTTP " + status + ", not as the panel does: is it the panel's address?"};
  }
  return {"panel", kCheckOK, api.Base + " answers"};
}

DoctorCheck checkClock(const Config& cfg, const PanelSeen& seen) {
  if (!seen.answered) return {"clock", kCheckWarn, "not checked: the panel did not answer"};
  const std::optional<base::Time> panel = api::ParseHTTPDate(seen.date);
  if (!panel) return {"clock", kCheckWarn, "not checked: the panel's answer carried no date"};
  // Machine minus panel, so a positive value means the machine is ahead. The cast cuts to whole
  // seconds and the bounds are inclusive: 300 s is still ok, 301 s warns.
  const auto skew = std::chrono::duration_cast<std::chrono::seconds>(cfg.env.Now().Sub(*panel));
  if (skew > kClockSkew || skew < -kClockSkew) {
    return {"clock", kCheckWarn,
            "the machine's clock is " + distance(skew) + (skew.count() > 0 ? " ahead of" : " behind") +
                " the panel's: sign-in and connections may fail; set the time (timedatectl set-ntp true)"};
  }
  return {"clock", kCheckOK, "within " + distance(skew) + " of the panel's"};
}

DoctorCheck checkSignIn(const proto::Status& st) {
  if (!st.loggedIn) return {"sign_in", kCheckWarn, "not signed in: run `marvek login`"};
  // The device can be absent from the status, in which case the name is left empty.
  const std::string name = st.device ? st.device->name : "";
  if (st.paused) {
    return {"sign_in", kCheckWarn, "signed in as " + name + ", but the plan paused this device: run `marvek activate`"};
  }
  return {"sign_in", kCheckOK, "signed in as " + name};
}

}  // namespace

// Runs the checks one after another, and a failed one does not stop the rest, so a report has
// eight entries. checkPanel must come before checkClock, which reads the `seen` it fills.
proto::DoctorReport Daemon::doctor(const base::Context& ctx) {
  proto::DoctorReport out;
  out.checks.push_back(checkCore(ctx, cfg));
  out.checks.push_back(checkTun(cfg));
  out.checks.push_back(checkKillSwitch(killSwitch_));
  out.checks.push_back(checkStateFile(cfg));
  out.checks.push_back(checkSocket(cfg));
  PanelSeen seen;
  out.checks.push_back(checkPanel(ctx, cfg, seen));
  out.checks.push_back(checkClock(cfg, seen));
  out.checks.push_back(checkSignIn(status()));
  return out;
}

}  // namespace marvek::daemon
