/*
 * Checks the daemon's behaviour that needs neither a panel nor a tunnel core: the pure helpers,
 * the defaults, error mapping, the paused report, the autoconnect setting and command dispatch.
 * The fixture's Make writes an optional state file into a temporary directory, then builds a
 * Daemon with New and loads that file with Init. Run is not called, so no control socket opens,
 * and the tests call the daemon or its account directly. Where a test checks persistence, it
 * compares the file on disk with the status in memory.
 */
#include "internal/daemon/daemon.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/api/types.h"
#include "internal/base/build_config.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/runner.h"
#include "internal/singbox/config.h"
#include "testing/process.h"

namespace marvek::daemon {
namespace {

using namespace std::chrono_literals;

// Attempt 4 gives 2 s * 16 = 32 s; attempt 5 would give 64 s and is capped at 60 s. Attempt 50
// shows that the exponent stops at 5, so a long outage cannot overflow the shift.
TEST(DefaultBackoff, DoublesFromTwoSecondsUpToOneMinute) {
  struct {
    int attempt;
    Duration want;
  } cases[] = {{0, 2s}, {1, 4s}, {2, 8s}, {3, 16s}, {4, 32s}, {5, 60s}, {50, 60s}};
  for (auto c : cases) EXPECT_EQ(defaultBackoff(c.attempt), c.want) << c.attempt;
}

// Empty args return before any parsing, while "null" is parsed and must decode to the same zero
// record. Unknown keys such as "other" are ignored, but a wrong type, for the field or for the
// whole value, is refused.
TEST(DecodeArgs, EmptyAndNullAreZeroWrongTypesAreBadRequests) {
  struct {
    std::string args;
    bool ok;
    bool enabled;
  } cases[] = {
      {"", true, false},
      {"null", true, false},
      {"{\"enabled\":true,\"other\":[1]}", true, true},
      {"{\"enabled\":\"yes\"}", false, false},
      {"[true]", false, false},
      {"7", false, false},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so the true set by the third one cannot leak into those after
    // it.
    proto::AutoConnectArgs a;
    auto err = decodeArgs("autoconnect", c.args, [&](const base::Json& v) { return proto::FromJson(v, a); });
    EXPECT_EQ(!err, c.ok) << c.args;
    if (err) {
      EXPECT_EQ(err->code, "BAD_REQUEST");
      EXPECT_EQ(err->message, "bad arguments for autoconnect");
    }
    // Checked after a refusal too: a failed decode must leave the field at false.
    EXPECT_EQ(a.enabled, c.enabled) << c.args;
  }
}

// Files this process writes may not grow beyond `bytes` while it lives (a write past that
// fails with EFBIG, as on a full disk).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The default action of SIGXFSZ ends the process; ignored, the write returns an error that the
    // code under test can handle.
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    // Starts from the old limits and lowers the soft one alone. An unprivileged process cannot
    // raise a lowered hard limit, so the destructor could not restore it.
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

class DaemonTest : public ::testing::Test {
 protected:
  // Without stateText there is no state file and Init creates one. A second call in the same test
  // uses the same path, and with a text it replaces the file the first daemon loaded.
  std::unique_ptr<Daemon> Make(const std::string& stateText = "") {
    if (!stateText.empty()) {
      mkdir((dir_ / "lib").c_str(), 0700);
      testing::WriteFile(statePath(), stateText, 0600);
    }
    Config c;
    c.StatePath = statePath();
    c.SocketPath = dir_ / "run/marvekd.sock";
    c.Log = base::Logger([this](std::string_view s) { logged_ += s; });
    auto d = Daemon::New(std::move(c));
    EXPECT_TRUE(d->Init(base::Context::Background()).ok());
    return d;
  }
  std::string statePath() const { return dir_ / "lib/state.json"; }

  // The refresh token and device id make this state count as signed in; a state holding just the
  // device key does not. The autoconnect key is left out when false, so its default is covered as
  // well.
  static std::string SignedIn(bool autoconnect = false) {
    return std::string("{\"schema\":1,\"device_key\":\"") + std::string(64, 'a') +
           "\",\"device_id\":\"dev-1\",\"device_name\":\"box\",\"refresh_token\":\"r\"" +
           (autoconnect ? ",\"autoconnect\":true" : "") + "}";
  }

  testing::TempDir dir_;
  std::string logged_;
};

// Uses New without Init, because the default paths are the real system ones and New does no I/O.
// WorkDir and RunDir are derived from StatePath and SocketPath after those have their defaults.
TEST_F(DaemonTest, ConfigDefaults) {
  Config c;
  auto d = Daemon::New(c);
  const Config& got = d->config();
  EXPECT_EQ(got.StatePath, "/var/lib/marvek/state.json");
  EXPECT_EQ(got.SocketPath, "/run/marvek/marvekd.sock");
  EXPECT_EQ(got.Group, "marvek");
  EXPECT_EQ(got.Interface, "marvek0");
  EXPECT_EQ(got.WorkDir, "/var/lib/marvek/singbox");
  EXPECT_EQ(got.RunDir, "/run/marvek");
  EXPECT_EQ(got.ReadyTimeout, 25s);
  EXPECT_EQ(got.Settle, 0s);
  EXPECT_EQ(got.DNS, "");
  EXPECT_EQ(got.SingboxPath, "");
  // Zero is a valid Settle (no pause), so a negative one becomes 0; ReadyTimeout has no valid
  // zero, so a negative one becomes 25 s.
  c.Settle = -1s;
  c.ReadyTimeout = -5s;
  auto d2 = Daemon::New(c);
  EXPECT_EQ(d2->config().Settle, 0s);
  EXPECT_EQ(d2->config().ReadyTimeout, 25s);
}

// Known panel codes get fixed wording and lose the panel's text ("over" disappears), while an
// unknown code keeps it, as in "SOMETHING_NEW: the panel says no". The wrapping prefixes stay in
// core and connection errors but are dropped for panel refusals, cancellation and a missing
// sign-in.
TEST_F(DaemonTest, FailMapsThroughWrappingInItsOrder) {
  auto d = Make();
  api::Error quota{402, "QUOTA_EXCEEDED", "over", 0, {}};
  api::Error inactive{403, "ENTITLEMENT_INACTIVE", "", 0, {}};
  api::Error other{409, "SOMETHING_NEW", "the panel says no", 0, {}};
  api::Error limit{403, "DEVICE_LIMIT_REACHED", "", 0, {}};
  api::Error email{403, "EMAIL_NOT_VERIFIED", "", 0, {}};
  const std::string site = base::kAccountSite;
  auto deep = [](const base::Error& e) { return base::Prefix("outer: ", base::Prefix("middle: ", e)); };
  struct {
    base::Error err;
    std::string code, message;
  } cases[] = {
      {deep(base::Error::Wrap("refresh: not signed in (gone)", ErrNotSignedIn)), "NOT_LOGGED_IN",
       "not signed in: run `marvek login`"},
      // Decisions follow identity, never the text.
      {base::Error::New("no matching server"), "UPSTREAM_ERROR", "cannot reach the Marvek service: no matching server"},
      {base::Error::Wrap("no matching server: country \"ZZ\"", ErrNoMatchingServer), "NO_SERVER",
       "no matching server: country \"ZZ\""},
      {deep(singbox::ErrNoSupportedTransport), "CORE_ERROR",
       "outer: middle: none of the server's transports is supported by this client"},
      {base::Prefix("finding: ", ErrCoreNotFound), "CORE_ERROR", "finding: sing-box was not found"},
      {deep(base::Canceled), "INTERNAL", "cancelled"},
      {deep(base::DeadlineExceeded), "UPSTREAM_ERROR",
       "cannot reach the Marvek service: outer: middle: context deadline exceeded"},
      {deep(quota.ToError()), "UPSTREAM_ERROR", "the traffic quota of the plan is used up (QUOTA_EXCEEDED)"},
      {deep(inactive.ToError()), "UPSTREAM_ERROR", "your account has no active plan (ENTITLEMENT_INACTIVE)"},
      {deep(other.ToError()), "UPSTREAM_ERROR", "SOMETHING_NEW: the panel says no"},
      {limit.ToError(), "UPSTREAM_ERROR",
       "the plan's device limit is reached: remove a device on " + site + "/account first (DEVICE_LIMIT_REACHED)"},
      {email.ToError(), "UPSTREAM_ERROR", "verify your e-mail address on " + site + " first (EMAIL_NOT_VERIFIED)"},
      {base::Error::New("dial tcp: connection refused"), "UPSTREAM_ERROR",
       "cannot reach the Marvek service: dial tcp: connection refused"},
  };
  for (const auto& c : cases) {
    proto::Error got = d->account().fail(c.err);
    EXPECT_EQ(got.code, c.code) << c.err.text();
    EXPECT_EQ(got.message, c.message) << c.err.text();
    EXPECT_EQ(got.data, "");
  }
}

TEST_F(DaemonTest, DevicePausedCarriesTheReportWhenThereIsOne) {
  auto d = Make();
  api::Error over{403, "DEVICE_OVER_LIMIT", "too many", 1, {{"d1", "laptop", "macos", "2026-12-01T10:00:00Z"}}};
  const std::string message =
      "this device is paused: the plan allows fewer devices. Run `marvek activate` to use this device instead";

  // The error itself carries a limit and a device, yet data stays empty: the report comes from
  // what setPaused stored, not from the error being mapped.
  proto::Error bare = d->account().fail(base::Prefix("calling: ", over.ToError()));
  EXPECT_EQ(bare.code, "DEVICE_PAUSED");
  EXPECT_EQ(bare.message, message);
  EXPECT_EQ(bare.data, "");

  d->account().setPaused(&over);
  proto::Error withReport = d->account().fail(over.ToError());
  EXPECT_EQ(withReport.code, "DEVICE_PAUSED");
  EXPECT_EQ(withReport.data,
            "{\"device_limit\":1,\"active_devices\":[{\"id\":\"d1\",\"name\":\"laptop\",\"platform\":\"macos\","
            "\"last_seen_at\":\"2026-12-01T10:00:00Z\"}]}");

  // An empty device list is encoded as null, not as [], and clients see that difference.
  api::Error noDevices{403, "DEVICE_OVER_LIMIT", "", 2, {}};
  d->account().setPaused(&noDevices);
  EXPECT_EQ(d->account().pausedError().data, "{\"device_limit\":2,\"active_devices\":null}");
  d->account().setPaused(nullptr);
  EXPECT_EQ(d->account().pausedError().data, "");
}

TEST_F(DaemonTest, StatusShowsThePausedReportOnlyWhileSignedIn) {
  api::Error over{403, "DEVICE_OVER_LIMIT", "", 1, {}};
  auto out = Make();
  out->account().setPaused(&over);
  EXPECT_FALSE(out->status().paused);
  EXPECT_EQ(out->status().state, "logged_out");

  auto in = Make(SignedIn());
  in->account().setPaused(&over);
  ASSERT_TRUE(in->status().paused);
  EXPECT_EQ(in->status().paused->deviceLimit, 1);
  EXPECT_EQ(in->status().state, "disconnected");
}

// The file is read after Make, so anything Init writes is already in it and a difference could
// come only from the refused command.
TEST_F(DaemonTest, AutoconnectWhileSignedOutChangesNothing) {
  auto d = Make("{\"schema\":1,\"device_key\":\"" + std::string(64, 'a') + "\"}");
  std::string before = testing::ReadFile(statePath());
  auto a = d->setAutoConnect(true);
  ASSERT_TRUE(std::holds_alternative<proto::Error>(a));
  EXPECT_EQ(std::get<proto::Error>(a).code, "NOT_LOGGED_IN");
  EXPECT_EQ(testing::ReadFile(statePath()), before);
  EXPECT_FALSE(d->status().autoConnect);
}

TEST_F(DaemonTest, AutoconnectIsSavedAndAFailedSaveKeepsTheOldValue) {
  auto d = Make(SignedIn());
  auto a = d->setAutoConnect(true);
  ASSERT_TRUE(std::holds_alternative<proto::Status>(a));
  EXPECT_TRUE(std::get<proto::Status>(a).autoConnect);
  EXPECT_NE(testing::ReadFile(statePath()).find("\"autoconnect\": true"), std::string::npos);

  // Writing files fails (as on a full disk): the save cannot complete.
  std::string saved = testing::ReadFile(statePath());
  // The limit covers the whole process, so it lives for this one call. 16 bytes is less than the
  // state text, so the save fails while writing.
  Daemon::Answer<proto::Status> b = [&] {
    FileSizeLimit full(16);
    return d->setAutoConnect(false);
  }();
  ASSERT_TRUE(std::holds_alternative<proto::Error>(b));
  EXPECT_EQ(std::get<proto::Error>(b).code, "INTERNAL");
  EXPECT_EQ(std::get<proto::Error>(b).message.rfind("cannot save the setting: ", 0), 0u);
  // The new value may reach memory only after the save succeeds; otherwise status would show a
  // setting that a restart loses.
  EXPECT_TRUE(d->status().autoConnect) << "the setting stays as it was in memory";
  EXPECT_EQ(testing::ReadFile(statePath()), saved) << "and on disk";
  // The one entry is state.json; a temporary file left by the failed write would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "lib"), {}), 1) << "no temporary file left";
}

TEST_F(DaemonTest, HandleDispatchesByExactCommand) {
  auto d = Make(SignedIn(true));
  auto ctx = base::Context::Background();
  // Folds a reply into one string, its JSON or "error " and the message, so both outcomes compare
  // in one line.
  auto enc = [](const proto::Reply& r) { return r.ok() ? r.Encode().value() : "error " + r.error().message; };
  EXPECT_EQ(enc(d->Handle(ctx, {"ping", ""})), "{\"version\":\"1.9.2\"}");
  EXPECT_EQ(enc(d->Handle(ctx, {"Ping", ""})), "error unknown command Ping");
  EXPECT_EQ(enc(d->Handle(ctx, {"autoconnect", "{\"enabled\":\"yes\"}"})), "error bad arguments for autoconnect");
  // "status" never decodes its args, so unexpected ones are no error. Fields without a value, such
  // as the paused report, are absent from the JSON. The version is written out here and in the
  // ping check, so both change with base::kVersion.
  EXPECT_EQ(enc(d->Handle(ctx, {"status", "{\"ignored\":true}"})),
            "{\"version\":\"1.9.2\",\"state\":\"disconnected\",\"logged_in\":true,\"device\":{\"id\":\"dev-1\","
            "\"name\":\"box\",\"platform\":\"linux\"},\"autoconnect\":true}");
}

}  // namespace
}  // namespace marvek::daemon
