// The connection session's states, the "connect" and "disconnect" commands and autoconnect,
// against the fake panel with a fake runner, interface probe, clock and sleep.
#include "internal/daemon/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/defer.h"
#include "internal/daemon/errors.h"
#include "internal/singbox/config.h"
#include "testing/daemon_fake_env.h"
#include "testing/files.h"
#include "testing/netns.h"

namespace marvek::daemon {
namespace {

using testing::FakePanel;

// Drives whole sessions and checks what they leave behind: the status, the saved state, the log,
// the core's starts and stops, and the configuration file. A session runs on a task of its own, so
// tests that start one through autoconnect wait with Eventually before they look, while connect
// answers when the first attempt is decided. Backoff waits go through the fixture:
// AllowInstantSleeps lets a number of them pass, and a further one parks the session until
// ReleaseBlocked or a cancellation. The length of a core's run comes from advancing the fake
// clock.
const std::string kExited = "the tunnel process exited; reconnecting";

// Adds to the daemon fixture one optional thread on which connect can wait. It holds one call at a
// time: JoinAsync must come before another ConnectAsync, because assigning to a std::thread that
// is still joinable terminates the program.
class SessionTest : public DaemonEnv {
 protected:
  // An assertion that failed while connect ran on its thread: end the session and the sleeps
  // it waits for, so the thread can be joined before the Daemon goes.
  ~SessionTest() override {
    // After JoinAsync there is nothing to join and this is skipped. Otherwise the join has to come
    // last, since connect returns once its session has ended, and a thread left joinable would
    // terminate the program when async_ is destroyed.
    if (async_.joinable()) {
      ReleaseAll();
      d_->Shutdown();
      async_.join();
    }
  }

  // Goes straight to connect, past the decoding in Handle, so a test gets the typed answer and can
  // pass a context it cancels later.
  Daemon::Answer<proto::Status> Connect(proto::ConnectArgs args = {},
                                        const base::Context& ctx = base::Context::Background()) {
    return d_->connect(ctx, args);
  }
  // Connects on another thread, for tests that act while connect waits.
  void ConnectAsync(proto::ConnectArgs args, base::Context ctx) {
    // The arguments and the context are captured by value because ConnectAsync returns, and its
    // parameters go, while the thread is still running.
    async_ = std::thread([this, args, ctx] {
      auto a = Connect(args, ctx);
      std::lock_guard<std::mutex> l(asyncMu_);
      asyncAnswer_ = a;
    });
  }
  // Needs a ConnectAsync before it, as joining a thread that was not started throws. Once the join
  // returns, the answer has been stored.
  Daemon::Answer<proto::Status> JoinAsync() {
    async_.join();
    std::lock_guard<std::mutex> l(asyncMu_);
    return asyncAnswer_;
  }
  // Gives "CODE message" for an error and "ok" for a status, so a single comparison shows the
  // whole error when a test fails.
  static std::string ErrorOf(const Daemon::Answer<proto::Status>& a) {
    if (auto* e = std::get_if<proto::Error>(&a)) return e->code + " " + e->message;
    return "ok";
  }
  bool Connected() {
    return Eventually([&] { return d_->status().state == proto::kStateConnected; });
  }

  std::thread async_;
  std::mutex asyncMu_;
  // Starts as an error so that an answer that was not stored cannot pass for a successful connect.
  Daemon::Answer<proto::Status> asyncAnswer_ = proto::Error{};
};

TEST_F(SessionTest, AutoconnectRetriesAFailedFirstAttemptThenConnects) {
  // One failure is enough: the session's second request for the configuration gets the normal
  // answer. Autoconnect starts its session with retryFirst set, which is why this failure leads to
  // a wait and not to the end of the session.
  panel().AnswerOnce("/config", 500, "");
  Make(nullptr, SignedIn(900s, "srv-de-1"));
  d_->sessions().autoConnectAtStart();
  EXPECT_TRUE(HasLog("level=INFO msg=\"autoconnect: reconnecting to the last server\" server=\"Frankfurt 1\"\n"));

  // The first attempt failed; the session waits before the next one, still connecting.
  ASSERT_TRUE(Eventually([&] { return Blocked() == 1; }));
  proto::Status s = d_->status();
  EXPECT_EQ(s.state, "connecting");
  // This comes from the state file, which has no city, and no transports are listed until a tunnel
  // is up.
  EXPECT_EQ(s.server, (proto::ConnectedServer{"srv-de-1", "Frankfurt 1", "DE", "", {}}));
  EXPECT_FALSE(s.since);
  EXPECT_EQ(s.lastError, "Internal Server Error");
  // The attempt counter is still 0 at this failure, so the wait is Backoff(0), 2 seconds. The log
  // line prints the counter plus one, hence attempt=1.
  EXPECT_EQ(Sleeps(), std::vector<Duration>{2s});
  EXPECT_TRUE(HasLog("level=WARN msg=\"tunnel start failed\" err=\"Internal Server Error\" attempt=1\n")) << Logged();
  EXPECT_TRUE(runner_->Starts().empty());

  ReleaseBlocked();
  ASSERT_TRUE(Connected());
  s = d_->status();
  EXPECT_EQ(s.lastError, "");
  ASSERT_TRUE(s.since);
  EXPECT_EQ(*s.since, clock_.Now());
  EXPECT_EQ(s.server->protocols, (std::vector<std::string>{"vless-reality", "hysteria2"}));
  // Autoconnect names the last server as preferred, without consulting the server list.
  EXPECT_TRUE(panel().Requests("/servers").empty());
  EXPECT_NE(panel().Requests("/me/preferences").back().body.find("\"preferred_node_id\":\"srv-de-1\""),
            std::string::npos);
}

// Each case takes one key out of a state that would otherwise autoconnect. The check comes before
// the log line and before a session is made, so neither a log entry nor a panel request may
// appear.
TEST_F(SessionTest, AutoconnectNeedsTheSettingASignInAndALastServer) {
  struct {
    const char* name;
    std::function<void(base::OJson&)> change;
  } cases[] = {
      {"autoconnect off", [](base::OJson& j) { j.erase("autoconnect"); }},
      {"no last server", [](base::OJson& j) { j.erase("last_server_id"); }},
      {"signed out", [](base::OJson& j) { j.erase("refresh_token"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::OJson j = SignedInJson(900s, "srv-de-1");
    c.change(j);
    Make(nullptr, base::Dump(j, 2));
    panel().ClearRequests();
    d_->sessions().autoConnectAtStart();
    EXPECT_NE(d_->status().state, "connecting");
    EXPECT_TRUE(panel().Requests().empty());
    EXPECT_FALSE(HasLog("autoconnect"));
  }
}

TEST_F(SessionTest, ConnectAnswersTheStatusOnceTheTunnelIsUpAndSavesTheServer) {
  Make();
  // The first argument is a server's id or name, the second a country. Only the country is given,
  // in lower case, and it still selects srv-nl-1.
  auto a = Connect({"", "nl"});
  ASSERT_EQ(ErrorOf(a), "ok");
  const proto::Status& s = std::get<proto::Status>(a);
  EXPECT_EQ(s.state, "connected");
  // Asked for NL; the panel configured its Frankfurt server, which is what runs.
  EXPECT_NE(panel().Requests("/me/preferences").back().body.find("\"preferred_node_id\":\"srv-nl-1\""),
            std::string::npos);
  EXPECT_EQ(s.server, (proto::ConnectedServer{"srv-de-1", "Frankfurt 1", "DE", "", {"vless-reality", "hysteria2"}}));
  ASSERT_TRUE(s.since);
  EXPECT_EQ(*s.since, clock_.Now());
  // The state keeps the id, name and country of the last server, so its transports are empty here
  // although the running server above lists two.
  EXPECT_EQ(s.lastServer, (proto::ConnectedServer{"srv-de-1", "Frankfurt 1", "DE", "", {}}));
  const state::State saved = Saved();
  EXPECT_EQ(saved.LastServerID, "srv-de-1");
  EXPECT_EQ(saved.LastServerName, "Frankfurt 1");
  EXPECT_EQ(saved.LastServerCountry, "DE");
  EXPECT_TRUE(HasLog("level=INFO msg=connected server=\"Frankfurt 1\" transports=\"[vless-reality hysteria2]\"\n"))
      << Logged();
  EXPECT_TRUE(ConfigExists());

  proto::Status after = std::get<proto::Status>(d_->disconnect());
  EXPECT_EQ(after.state, "disconnected");
  EXPECT_FALSE(after.server);
  EXPECT_TRUE(after.lastServer);
  EXPECT_EQ(runner_->Last()->stops, 1);
  // The grace period that the session hands to Stop, in milliseconds.
  EXPECT_EQ(runner_->Last()->lastGraceMs, 8000);
  EXPECT_FALSE(ConfigExists());
  EXPECT_TRUE(HasLog("level=INFO msg=disconnected\n"));

  // The same server again: the state file, which already names it, is not written again.
  const ino_t before = testing::InodeOf(statePath());
  ASSERT_EQ(ErrorOf(Connect({"", "nl"})), "ok");
  EXPECT_EQ(testing::InodeOf(statePath()), before);
}

// A session started by connect has retryFirst unset, so a failure before the first result is
// handed to the caller and ends the session, whatever kind of error it is. Autoconnect would retry
// the first three of these cases.
TEST_F(SessionTest, ConnectWhoseFirstAttemptFailsAnswersAfterTheSessionHasEnded) {
  struct {
    const char* name;
    std::function<void()> setup;
    std::string answer;
  } cases[] = {
      {"panel fault", [&] { panel().AnswerOnce("/config", 500, ""); }, "UPSTREAM_ERROR Internal Server Error"},
      {"readiness time-out", [&] { iface_ = Iface::kNever; },
       "UPSTREAM_ERROR cannot reach the Marvek service: the tunnel did not come up in time (check `journalctl -u "
       "marvekd`)"},
      {"core exits", [&] { runner_->exitAtStart = base::Error::New("exit status 3"); },
       "UPSTREAM_ERROR cannot reach the Marvek service: sing-box exited while starting: exit status 3"},
      {"core missing",
       [&] { findCore_ = base::Error::Wrap("sing-box was not found: expected somewhere", ErrCoreNotFound); },
       "CORE_ERROR sing-box was not found: expected somewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The core lookup's result belongs to the fixture and outlasts a case, so it is put back
    // before the next daemon is made.
    findCore_ = base::Error();
    Make();
    c.setup();
    auto a = Connect({"srv-de-1", ""});
    EXPECT_EQ(ErrorOf(a), c.answer);
    // Already true when the answer comes: nothing is left running and nothing is retried.
    proto::Status s = d_->status();
    EXPECT_EQ(s.state, "disconnected");
    // The status has the answer's message without its code. The code holds no space, so cutting
    // after the first one turns "UPSTREAM_ERROR Internal Server Error" into "Internal Server
    // Error".
    EXPECT_EQ(s.lastError, c.answer.substr(c.answer.find(' ') + 1));
    EXPECT_EQ(runner_->Running(), 0);
    EXPECT_FALSE(ConfigExists());
    EXPECT_TRUE(Sleeps().empty());
    EXPECT_TRUE(HasLog("attempt=1\n"));
  }
}

TEST_F(SessionTest, APanelThatFailsStallsOrAnswersGarbageLeavesNothingBehind) {
  struct {
    const char* name;
    FakePanel::Fault fault;
    std::string answer;  // the start of the answer's message
  } cases[] = {
      {"garbage list",
       {"GET", "/servers", 200, "<html>"},
       "cannot reach the Marvek service: unexpected answer from the panel: "},
      {"list of the wrong shape",
       {"GET", "/servers", 200, "{\"servers\":{\"id\":1}}"},
       "cannot reach the Marvek service: unexpected answer from the panel: "},
      {"garbage configuration",
       {"GET", "/config", 200, "{\"candidates\":7}"},
       "cannot reach the Marvek service: unexpected answer from the panel: "},
      {"stalled configuration", {"GET", "/config", 200, "{}", -1, 5s}, "cannot reach the Marvek service: GET "},
      {"refused preference", {"PUT", "/me/preferences", 502, "<html>bad gateway</html>"}, "Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make([](Config& cfg) {
      // The new client keeps the fake panel's address and differs in its time limit. With 200 ms
      // against an answer delayed by 5 seconds, the stalled case ends by time-out.
      auto client = api::New(cfg.env.API->Base);
      client->Timeout = 200ms;  // the request limit, short for the stalled answer
      cfg.env.API = std::move(client);
    });
    panel().ClearFaults();
    // An injected fault stays until ClearFaults, unlike AnswerOnce, so the previous case's fault
    // has to be cleared first.
    panel().Inject(c.fault);
    const std::string file = testing::ReadFile(statePath());
    auto a = Connect({"srv-de-1", ""});
    ASSERT_TRUE(std::holds_alternative<proto::Error>(a));
    EXPECT_EQ(std::get<proto::Error>(a).code, "UPSTREAM_ERROR");
    // Finding the text at position 0 is a "starts with" test. What follows the expected start is
    // detail about the particular failure and is left unchecked.
    EXPECT_EQ(std::get<proto::Error>(a).message.rfind(c.answer, 0), 0u) << std::get<proto::Error>(a).message;
    EXPECT_EQ(d_->status().state, "disconnected");
    EXPECT_TRUE(runner_->Starts().empty());
    EXPECT_FALSE(ConfigExists());
    // The state file must be the same byte for byte: a connect that failed may not record a last
    // server.
    EXPECT_EQ(testing::ReadFile(statePath()), file);
  }
  panel().ClearFaults();
}

TEST_F(SessionTest, RefusalsBeforeAnySessionStartsNone) {
  struct {
    const char* name;
    bool signedIn;
    proto::ConnectArgs args;
    std::string answer;
  } cases[] = {
      {"signed out", false, {}, "NOT_LOGGED_IN not signed in: run `marvek login`"},
      {"no server there", true, {"", "zz"}, "NO_SERVER no matching server: no online server in \"ZZ\""},
      {"unknown server", true, {"nowhere", ""}, "NO_SERVER no matching server: no server with id or name \"nowhere\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(nullptr, c.signedIn ? "" : "{\"schema\":1,\"device_key\":\"" + std::string(64, 'a') + "\"}");
    panel().ClearRequests();
    EXPECT_EQ(ErrorOf(Connect(c.args)), c.answer);
    EXPECT_TRUE(runner_->Starts().empty());
    // Saving the preference is part of connecting to a chosen server. With no server chosen, the
    // account's preference must stay as it was.
    EXPECT_EQ(panel().Requests("/me/preferences").size(), 0u);
    // The other two cases need the server list before they can refuse. A signed-out device is
    // refused before that, with no request at all.
    if (!c.signedIn) {
      EXPECT_TRUE(panel().Requests().empty());
    }
  }
}

TEST_F(SessionTest, WaitsGrowWhileTheCoreDiesEarlyAndALongRunResetsThem) {
  Make(nullptr, SignedIn(3600s, "srv-de-1"));
  AllowInstantSleeps(1000);
  d_->sessions().autoConnectAtStart();
  // The number of starts has to be checked along with the state: just after a core exits, the
  // status can still say "connected" for the old one.
  auto upAgain = [&](size_t starts) {
    return Eventually([&] {
      return runner_->Starts().size() == starts && runner_->Running() == 1 && d_->status().state == "connected";
    });
  };
  ASSERT_TRUE(upAgain(1));
  // Runs of 10 seconds are shorter than the 30 that count as stable, so the counter goes on from 0
  // to 1 to 2 and the waits are 2, 4 and 8 seconds. The run of 5 minutes after the loop sets it
  // back to 0.
  for (size_t i = 1; i <= 3; i++) {
    clock_.Advance(10s);
    runner_->Last()->Exit(base::Error::New("exit status 1"));
    ASSERT_TRUE(upAgain(i + 1));
  }
  EXPECT_EQ(Sleeps(), (std::vector<Duration>{2s, 4s, 8s}));
  clock_.Advance(5min);
  runner_->Last()->Exit(base::Error::New("signal: killed"));
  ASSERT_TRUE(upAgain(5));
  EXPECT_EQ(Sleeps(), (std::vector<Duration>{2s, 4s, 8s, 2s})) << "a run of 5 minutes resets the counter";
  EXPECT_TRUE(HasLog("level=WARN msg=\"sing-box exited; reconnecting\" err=\"signal: killed\"\n")) << Logged();
  // A reconnect must not start a core while the previous one is still running.
  EXPECT_FALSE(runner_->twoAtOnce);
}

TEST_F(SessionTest, ACoreExitAfterAStableRunWaitsTwoSecondsAgain) {
  struct {
    Duration ran;
    // The limit itself counts as stable. After the failed first attempt the counter is 1: a run of
    // 30 seconds resets it to 0 and waits 2 seconds, one of 29 leaves it at 1 and waits 4.
    Duration wait;
  } cases[] = {{30s, 2s}, {29s, 4s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ran.count());
    panel().AnswerOnce("/config", 500, "");  // the first attempt fails: the counter is 1
    Make(nullptr, SignedIn(3600s, "srv-de-1"));
    // One instant sleep covers the wait after the failed first attempt. The wait after the core's
    // exit then parks the session, which keeps the reconnecting state in place for the checks.
    AllowInstantSleeps(1);
    d_->sessions().autoConnectAtStart();
    ASSERT_TRUE(Connected());
    const base::Time firstSince = *d_->status().since;
    ASSERT_TRUE(ConfigExists());

    clock_.Advance(c.ran);
    runner_->Last()->Exit(base::Error::New("exit status 1"));
    ASSERT_TRUE(Eventually([&] { return Blocked() == 1; }));
    EXPECT_EQ(Sleeps(), (std::vector<Duration>{2s, c.wait}));
    proto::Status s = d_->status();
    EXPECT_EQ(s.state, "reconnecting");
    EXPECT_EQ(s.lastError, kExited);
    EXPECT_FALSE(s.since);
    EXPECT_EQ(s.server->id, "srv-de-1") << "the last connected server";
    EXPECT_EQ(s.server->protocols.size(), 2u);
    EXPECT_FALSE(ConfigExists()) << "removed once the core ended";
    EXPECT_TRUE(HasLog("level=WARN msg=\"sing-box exited; reconnecting\" err=\"exit status 1\"\n"));

    ReleaseBlocked();
    ASSERT_TRUE(Eventually([&] { return runner_->Starts().size() == 2 && d_->status().state == "connected"; }));
    s = d_->status();
    EXPECT_EQ(s.lastError, "");
    EXPECT_GT(*s.since, firstSince);
  }
}

// These errors are tested before retryFirst is looked at, so they end a session that would wait
// and try again after an ordinary failure.
TEST_F(SessionTest, AHardErrorEndsEvenAnAutoconnectSession) {
  api::Error over{403, "DEVICE_OVER_LIMIT", "too many", 1, {}};
  struct {
    const char* name;
    std::function<void()> setup;
    std::string lastError;
  } cases[] = {
      {"core missing", [&] { findCore_ = base::Error::Wrap("sing-box was not found: expected /opt", ErrCoreNotFound); },
       "sing-box was not found: expected /opt"},
      {"no supported transport",
       [&] {
         panel().Update([](FakePanel::Scenario& s) {
           // The candidates and the profile's payload both go, so that the configuration has no
           // transport left to offer in either place.
           s.config["candidates"] = base::Json::array();
           s.config["profile"]["payload"] = nullptr;
         });
       },
       "none of the server's transports is supported by this client"},
      {"device over its limit",
       [&] { panel().AnswerOnce("/config", 403, FakePanel::Envelope("DEVICE_OVER_LIMIT", "too many", 1)); },
       "this device is paused: the plan allows fewer devices. Run `marvek activate` to use this device instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    findCore_ = base::Error();
    panel().SetScenario(FakePanel::Scenario{});
    Make(nullptr, SignedIn(900s, "srv-de-1"));
    // Should the session retry by mistake, the waits pass at once and the retry shows up in Sleeps
    // and in the log, instead of the session hanging in its first wait.
    AllowInstantSleeps(5);
    c.setup();
    d_->sessions().autoConnectAtStart();
    // autoConnectAtStart returns as soon as the task is started, so the end of the session has to
    // be waited for.
    ASSERT_TRUE(SessionEnded());
    EXPECT_EQ(d_->status().lastError, c.lastError);
    EXPECT_TRUE(Sleeps().empty()) << "not retried";
    EXPECT_TRUE(runner_->Starts().empty());
    EXPECT_TRUE(HasLog("attempt=1\n"));
    EXPECT_FALSE(HasLog("attempt=2"));
  }
}

TEST_F(SessionTest, APanelSignOutDuringAnAttemptEndsTheSessionQuietly) {
  Make(nullptr, SignedIn(900s, "srv-de-1"));
  // The panel's answer signs the device out, which cancels the session's context during the
  // attempt. The session checks for that cancellation before it logs or records a failed start, so
  // it leaves without a warning or a wait.
  panel().AnswerOnce("/config", 403, FakePanel::Envelope("DEVICE_REVOKED", "removed"));
  d_->sessions().autoConnectAtStart();
  // The sign-out must come first: a disconnect sent earlier would cancel the session itself, and
  // the test would show nothing about the panel's answer.
  ASSERT_TRUE(Eventually([&] { return HasLog("msg=\"session ended\""); }));
  (void)d_->disconnect();  // returns once the session's task has ended
  EXPECT_FALSE(d_->status().loggedIn);
  EXPECT_FALSE(HasLog("tunnel start failed")) << "the cancellation is no failure";
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_TRUE(runner_->Starts().empty());
}

TEST_F(SessionTest, ASignOutWhileTheTunnelComesUpRecordsNothing) {
  Make([this](Config& c) {
    // Signing out inside the probe that reports success puts the sign-out between the core's start
    // and the moment the session records its connection. The session checks its context and the
    // sign-in again under the lock, stops the core and saves nothing.
    c.env.IfaceUp = [this](const std::string&) {
      d_->account().endSession("signed out elsewhere");  // just as the interface is found up
      return true;
    };
  });
  EXPECT_EQ(ErrorOf(Connect({"srv-de-1", ""})), "NOT_LOGGED_IN not signed in: run `marvek login`");
  EXPECT_EQ(runner_->Running(), 0);
  EXPECT_FALSE(ConfigExists());
  const state::State saved = Saved();
  EXPECT_EQ(saved.DeviceID, "");
  EXPECT_EQ(saved.LastServerID, "") << "a signed-out device keeps no last server";
  // The stop does log "msg=disconnected", but that text does not contain "msg=connected", so this
  // check still holds.
  EXPECT_FALSE(HasLog("msg=connected"));
}

TEST_F(SessionTest, ConnectCutShortByAPanelSignOutSaysSo) {
  Make();
  panel().AnswerOnce("/config", 403, FakePanel::Envelope("DEVICE_REVOKED", "removed"));
  // The caller is told how to sign in again, while the status keeps the reason why the device was
  // signed out.
  EXPECT_EQ(ErrorOf(Connect()), "NOT_LOGGED_IN not signed in: run `marvek login`");
  EXPECT_EQ(d_->status().lastError, "the Marvek account signed this device out; sign in again");
}

TEST_F(SessionTest, DisconnectDuringABackoffWaitEndsTheSession) {
  FakePanel::Fault down{"GET", "/config", 503, ""};
  // The fault stays in place, so the session cannot get past its attempts, and the disconnect is
  // sure to meet it in a wait.
  panel().Inject(down);
  Make(nullptr, SignedIn(900s, "srv-de-1"));
  d_->sessions().autoConnectAtStart();
  ASSERT_TRUE(Eventually([&] { return Blocked() == 1; }));
  EXPECT_EQ(d_->status().state, "connecting");
  EXPECT_EQ(d_->status().lastError, "Service Unavailable");
  const size_t attempts = panel().Requests("/config").size();

  proto::Status s = std::get<proto::Status>(d_->disconnect());
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(s.lastError, "");
  // Nothing released the sleep here: cancelling the session is what ended it, and the task left
  // without another attempt.
  EXPECT_EQ(Blocked(), 0);
  EXPECT_EQ(panel().Requests("/config").size(), attempts) << "no attempt after the disconnect";
  EXPECT_FALSE(HasLog("msg=disconnected")) << "no tunnel was up";
}

TEST_F(SessionTest, DisconnectWithoutASessionClearsTheLastError) {
  Make();
  // The error is set directly because there is no session to cause one. This shows that disconnect
  // clears it even with nothing to stop.
  d_->board().SetLastErr("earlier trouble");
  proto::Status s = std::get<proto::Status>(d_->disconnect());
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(s.lastError, "");
}

TEST_F(SessionTest, AReconnectThroughAPanelOutageReusesTheLastConfiguration) {
  struct {
    const char* name;
    int status;
    std::string body;
    bool reused;
  } cases[] = {
      {"a 5xx without a code", 502, "", true},
      {"a refusal", 403, FakePanel::Envelope("QUOTA_EXCEEDED", "no"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    // In the refusal case this leaves the session parked in the wait after its failed attempt, so
    // the number of starts stays at 1.
    AllowInstantSleeps(1);  // the pause before the reconnect
    ASSERT_EQ(ErrorOf(Connect({"srv-de-1", ""})), "ok");
    const std::string document = runner_->Starts().back().document;
    const size_t logged = Logged().size();  // the fixture's log runs on across the cases
    auto since = [&] { return Logged().substr(logged); };
    panel().Inject({"PUT", "/me/preferences", c.status, c.body});
    runner_->Last()->Exit(base::Error::New("exit status 1"));
    if (c.reused) {
      ASSERT_TRUE(Eventually([&] { return runner_->Starts().size() == 2 && Connected(); }));
      EXPECT_EQ(runner_->Starts().back().document, document);
      EXPECT_NE(since().find("level=INFO msg=\"panel unreachable; reusing the last configuration\" err="),
                std::string::npos)
          << since();
      // Back again: the next reconnect asks the panel.
      panel().ClearFaults();
      const size_t configs = panel().Requests("/config").size();
      AllowInstantSleeps(1);
      runner_->Last()->Exit(base::Error::New("exit status 1"));
      ASSERT_TRUE(Eventually([&] { return runner_->Starts().size() == 3 && Connected(); }));
      // Exactly one more request shows that the reuse lasted for the outage and did not become the
      // session's lasting source.
      EXPECT_EQ(panel().Requests("/config").size(), configs + 1);
    } else {
      ASSERT_TRUE(Eventually([&] { return since().find("tunnel start failed") != std::string::npos; }));
      EXPECT_EQ(runner_->Starts().size(), 1u);
      EXPECT_EQ(since().find("reusing the last configuration"), std::string::npos);
    }
  }
}

TEST_F(SessionTest, ConnectWhileConnectedAsksThePanelBeforeItStopsTheOldCore) {
  Make();
  ASSERT_EQ(ErrorOf(Connect({"srv-de-1", ""})), "ok");
  std::shared_ptr<FakeProcess> old = runner_->Last();
  std::atomic<size_t> configsAtStop{0};
  // Counts the configuration requests at the moment the old core is told to stop. The first
  // connect made one, so 2 means the new configuration had already arrived; stopping first would
  // give 1. The counter is atomic because the hook may run on the session's task.
  runner_->onStop = [&] { configsAtStop = panel().Requests("/config").size(); };

  ASSERT_EQ(ErrorOf(Connect({"srv-nl-1", ""})), "ok");
  EXPECT_EQ(old->stops, 1);
  EXPECT_EQ(configsAtStop, 2u) << "the new server's configuration came before the old core went";
  EXPECT_FALSE(runner_->twoAtOnce);
  EXPECT_EQ(runner_->Running(), 1);

  // A choice or a panel that fails is the answer, and the tunnel stays as it was.
  std::shared_ptr<FakeProcess> current = runner_->Last();
  struct {
    const char* name;
    proto::ConnectArgs args;
    std::function<void()> setup;
    std::string answer;
  } failures[] = {
      {"no such server",
       {"no-such-server", ""},
       [] {},
       "NO_SERVER no matching server: no server with id or name \"no-such-server\""},
      {"unknown country", {"", "XX"}, [] {}, "NO_SERVER no matching server: no online server in \"XX\""},
      {"panel fault",
       {"srv-de-1", ""},
       [&] { panel().AnswerOnce("/config", 500, ""); },
       "UPSTREAM_ERROR Internal Server Error"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    f.setup();
    EXPECT_EQ(ErrorOf(Connect(f.args)), f.answer);
    // The same process object and no stops mean that the old core was neither replaced nor
    // restarted, which the status alone could not tell.
    EXPECT_EQ(runner_->Last(), current);
    EXPECT_EQ(current->stops, 0);
    EXPECT_EQ(d_->status().state, "connected");
  }
}

TEST_F(SessionTest, ACancelledConnectStopsEverythingBeforeItAnswers) {
  struct {
    const char* name;
    bool duringReadiness;
  } cases[] = {{"while the core starts", true}, {"while the server list is fetched", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    panel().ClearFaults();
    if (c.duringReadiness) {
      // The interface does not come up and the readiness wait is held, so the cancellation lands
      // while a core is running but no tunnel is up yet.
      iface_ = Iface::kNever;
      BlockTicks(true);
    } else {
      FakePanel::Fault stall{"GET", "/servers", 200, "{\"servers\":[]}"};
      stall.delay = 10s;
      panel().Inject(stall);
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ConnectAsync({}, ctx);
    if (c.duringReadiness) {
      ASSERT_TRUE(Eventually([&] { return Blocked() == 1 && runner_->Running() == 1; }));
    } else {
      // The request has reached the panel and its answer is 10 seconds away, so the cancellation
      // has to cut the call short.
      ASSERT_TRUE(panel().WaitForRequests("/servers", 1, 5s));
    }
    cancel();
    auto a = JoinAsync();
    EXPECT_EQ(ErrorOf(a), "INTERNAL cancelled");
    // All of this holds when the answer comes.
    EXPECT_EQ(runner_->Running(), 0);
    // In the other case no core was started, so there is no last process to ask.
    if (c.duringReadiness) {
      EXPECT_EQ(runner_->Last()->stops, 1);
    }
    EXPECT_FALSE(ConfigExists());
    proto::Status s = d_->status();
    EXPECT_EQ(s.state, "disconnected");
    EXPECT_EQ(s.lastError, "");
    EXPECT_FALSE(HasLog("tunnel start failed"));
    BlockTicks(false);
  }
}

TEST_F(SessionTest, HandleDecodesConnectArguments) {
  Make();
  auto ctx = base::Context::Background();
  // A country must be a string; the number fails in decoding, so the request is refused before
  // connect runs.
  proto::Reply bad = d_->Handle(ctx, {"connect", "{\"country\":7}"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "BAD_REQUEST");
  EXPECT_EQ(bad.error().message, "bad arguments for connect");

  // No arguments: the service chooses (equal load ranks: the smaller name).
  proto::Reply ok = d_->Handle(ctx, {"connect", ""});
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_NE(panel().Requests("/me/preferences").back().body.find("\"preferred_node_id\":\"srv-nl-1\""),
            std::string::npos);
  proto::Reply off = d_->Handle(ctx, {"disconnect", "{\"ignored\":1}"});
  ASSERT_TRUE(off.ok());
  EXPECT_NE(off.Encode().value().find("\"state\":\"disconnected\""), std::string::npos);
}

TEST_F(SessionTest, RunStartsAutoconnectBeforeReadyAndItsEndStopsTheCore) {
  MARVEK_REQUIRE_PRIVATE_NETWORK();
  Make(nullptr, SignedIn(900s, "srv-de-1"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Holds an error from the start, so the check after the join passes just when Run has returned
  // without one. The thread writes it and the test reads it after joining.
  base::Error ran = base::Error::New("not ended");
  // The context comes from a structured binding, so it is copied under a new name: before C++20 a
  // lambda cannot capture such a binding itself.
  std::thread run([&, runCtx = ctx] { ran = d_->Run(runCtx); });
  // A failed assertion below ends the service too, so its thread can be joined.
  base::Defer endRun([&, stop = cancel] {
    stop();
    if (run.joinable()) run.join();
  });
  ASSERT_TRUE(Eventually([&] { return HasLog("msg=\"marvekd ready\""); }));
  const std::string log = Logged();
  // Should the autoconnect line be missing, find gives npos, the largest value, and the comparison
  // fails as it should.
  EXPECT_LT(log.find("autoconnect: reconnecting"), log.find("marvekd ready"));
  ASSERT_TRUE(Connected());
  ASSERT_TRUE(ConfigExists());

  cancel();
  // Run returns after the session has been stopped, so the checks below need no waiting.
  run.join();
  EXPECT_FALSE(ran) << ran.text();
  EXPECT_EQ(runner_->Running(), 0);
  EXPECT_EQ(runner_->Last()->stops, 1);
  EXPECT_FALSE(ConfigExists());
  EXPECT_TRUE(HasLog("level=INFO msg=disconnected\n"));
}

}  // namespace
}  // namespace marvek::daemon
