// One tunnel start against the fake panel, with a fake runner, interface probe, clock and sleep.
#include "internal/daemon/tunnel.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <net/if.h>

#include <gtest/gtest.h>

#include "internal/singbox/config.h"
#include "testing/daemon_fake_env.h"

#include "testing/files.h"

namespace marvek::daemon {
namespace {

namespace fs = std::filesystem;
using testing::FakePanel;

// A payload with a single VLESS outbound using REALITY, from which the label "vless-reality" is
// expected.
const std::string kVless = R"({"outbounds":[{"type":"vless","server":"198.51.100.10","server_port":443,
  "uuid":"6f1c2a4e-1111-4222-8333-944455556666","tls":{"server_name":"www.example.com",
  "reality":{"public_key":"pk","short_id":"01"}}}]})";

// Runs startTunnel for one fixed target on top of the DaemonEnv fakes. Start blocks the calling
// thread and returns the Tunnel; StartAsync and JoinAsync split the same attempt in two, so that a
// test can act while it waits. A test calls Make before either of them.
class TunnelTest : public DaemonEnv {
 protected:
  TunnelTest() { s_.target = Target{"srv-de-1", "Frankfurt 1", "DE", "Frankfurt"}; }
  // An assertion that failed while Start ran on its thread: let its sleeps return, so the
  // thread can be joined before the Daemon goes.
  ~TunnelTest() override {
    // Destroying a std::thread that is still joinable ends the whole process. After JoinAsync, or
    // when StartAsync was never called, there is nothing left to join.
    if (async_.joinable()) {
      ReleaseAll();
      async_.join();
    }
  }

  base::Result<Tunnel> Start(const base::Context& ctx = base::Context::Background()) {
    return d_->sessions().startTunnel(ctx, s_.target);
  }
  // Runs Start on another thread, for tests that act while it waits.
  void StartAsync(base::Context ctx = base::Context::Background()) {
    // Only the error is kept; the Tunnel itself goes when the thread's function ends, so tests
    // reach the core through runner_. Assigning to a thread that is still joinable ends the
    // process, so JoinAsync has to come before a second StartAsync.
    async_ = std::thread([this, ctx] {
      auto r = Start(ctx);
      std::lock_guard<std::mutex> l(asyncMu_);
      asyncResult_ = r.ok() ? base::Error() : r.error();
    });
  }
  // Blocks until the attempt returns, so whatever the attempt is waiting for must be released,
  // cancelled or ended first.
  base::Error JoinAsync() {
    async_.join();
    std::lock_guard<std::mutex> l(asyncMu_);
    return asyncResult_;
  }
  // Lists every recorded request in order, so comparing the whole list also shows that no further
  // call was made.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : panel().Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Changes the configuration the panel will serve. prepare fetches it anew at each start, so a
  // change made before Start takes effect.
  void SetConfig(std::function<void(base::Json&)> change) {
    panel().Update([&](FakePanel::Scenario& sc) { change(sc.config); });
  }

  session s_;
  std::thread async_;
  std::mutex asyncMu_;
  base::Error asyncResult_;
};

TEST_F(TunnelTest, SendsThePreferenceThenStartsTheCoreOnTheWrittenDocument) {
  struct {
    std::string serverID;
    std::string body;
  } cases[] = {
      {"srv-de-1",
       R"({"preferred_region":"","preferred_country":"","preferred_protocol":"auto","preferred_node_id":"srv-de-1"})"},
      {"", R"({"preferred_region":"","preferred_country":"","preferred_protocol":"auto"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverID);
    Make();
    // Leaves only this attempt's requests, on which the path list and the [0] indexes below rely.
    panel().ClearRequests();
    s_.target.ServerID = c.serverID;
    auto up = Start();
    ASSERT_TRUE(up.ok()) << up.error().text();

    EXPECT_EQ(Paths(), (std::vector<std::string>{"PUT /me/preferences", "GET /config"}));
    EXPECT_EQ(panel().Requests("/me/preferences")[0].body, c.body);
    EXPECT_EQ(panel().Requests("/config")[0].query, "protocol=auto");

    ASSERT_EQ(runner_->Starts().size(), 1u);
    const FakeRunner::Started started = runner_->Starts()[0];
    EXPECT_EQ(started.exe, "/opt/test/sing-box");
    EXPECT_EQ(started.config, configPath());
    EXPECT_EQ(started.workDir, dir_ / "lib/singbox");
    EXPECT_EQ(started.mode, 0600u);
    auto doc = base::ParseJson(started.document);
    ASSERT_TRUE(doc.ok()) << started.document;
    EXPECT_EQ((*doc)["inbounds"][0]["interface_name"], "marvek0");
    EXPECT_EQ((*doc)["outbounds"].size(), 4u) << "two transports, the group and direct";
    EXPECT_EQ(up->file, configPath());
    EXPECT_TRUE(runner_->Last()->Running());
    EXPECT_FALSE(wrongIface_);
    // A successful start leaves the core running, so the test has to end it; the empty error
    // stands for a clean exit.
    runner_->Last()->Exit({});
  }
}

TEST_F(TunnelTest, AFailedPreferenceFetchesNoConfiguration) {
  Make();
  panel().ClearRequests();
  panel().AnswerOnce("/me/preferences", 500, "");
  auto up = Start();
  ASSERT_FALSE(up.ok());
  // The answer has no body, so the error text is the standard phrase for status 500.
  EXPECT_EQ(up.error().text(), "Internal Server Error");
  // prepare returns at the first failing call, so the configuration is not requested and launch,
  // which looks for the core, is not reached.
  EXPECT_EQ(Paths(), std::vector<std::string>{"PUT /me/preferences"});
  EXPECT_EQ(findCalls_, 0);
  EXPECT_TRUE(runner_->Starts().empty());
  EXPECT_FALSE(ConfigExists());
}

TEST_F(TunnelTest, TheConnectedServerIsTheOneThePanelConfigured) {
  // Both transports of the panel's usual configuration, in its order. They come from the document
  // built in launch; prepare leaves the list empty.
  const std::vector<std::string> labels = {"vless-reality", "hysteria2"};
  struct {
    const char* name;
    base::Json server;  // the configuration's "server"; null leaves it out
    proto::ConnectedServer want;
  } cases[] = {
      {"another server",
       {{"id", "srv-fr-2"}, {"name", "Paris 2"}, {"country", "FR"}},
       {"srv-fr-2", "Paris 2", "FR", "", labels}},
      {"another server without labels", {{"id", "srv-fr-2"}}, {"srv-fr-2", "", "", "", labels}},
      {"same id, new name",
       {{"id", "srv-de-1"}, {"name", "Frankfurt Neu"}},
       {"srv-de-1", "Frankfurt Neu", "DE", "Frankfurt", labels}},
      {"numeric id", {{"id", 7}, {"name", "Seven"}}, {"srv-de-1", "Frankfurt 1", "DE", "Frankfurt", labels}},
      {"empty id", {{"id", ""}, {"name", "Blank"}}, {"srv-de-1", "Frankfurt 1", "DE", "Frankfurt", labels}},
      {"no server", nullptr, {"srv-de-1", "Frankfurt 1", "DE", "Frankfurt", labels}},
  };
  // A different id discards all that is known of the target, so Paris never appears with Frankfurt
  // as its city; the city stays empty because only name and country are read from the
  // configuration. With the same id, just the members present replace the target's. A numeric or
  // empty id counts as no server, and the name beside it is ignored too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    SetConfig([&](base::Json& conf) {
      if (c.server.is_null()) {
        conf.erase("server");
      } else {
        conf["server"] = c.server;
      }
    });
    auto up = Start();
    ASSERT_TRUE(up.ok()) << up.error().text();
    EXPECT_EQ(up->server, c.want);
    runner_->Last()->Exit({});
  }
}

TEST_F(TunnelTest, WithoutCandidatesTheProfilePayloadIsTheOnlyTransport) {
  struct {
    const char* name;
    base::Json payload;
    bool ok;
  } cases[] = {
      {"vless payload", base::Json::parse(kVless), true},
      {"payload without outbounds", base::Json::parse(R"({"outbounds":[]})"), false},
      {"no payload", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    SetConfig([&](base::Json& conf) {
      // The profile's payload is used only when the list of candidates is empty.
      conf["candidates"] = base::Json::array();
      conf["profile"] = {{"format", "sing-box"}, {"payload", c.payload}};
    });
    auto up = Start();
    if (c.ok) {
      ASSERT_TRUE(up.ok()) << up.error().text();
      // prepare passes this payload on with an empty protocol, so the label has to come from the
      // outbound itself.
      EXPECT_EQ(up->server.protocols, std::vector<std::string>{"vless-reality"});
      auto doc = base::ParseJson(runner_->Starts().back().document);
      ASSERT_TRUE(doc.ok());
      EXPECT_EQ((*doc)["outbounds"][0]["tag"], "proxy");
      // A single transport needs no group: two outbounds here, against four when there are two
      // transports.
      EXPECT_EQ((*doc)["outbounds"].size(), 2u);
      runner_->Last()->Exit({});
      removeFile(up->file);  // the session's task would, once the core has ended
    } else {
      ASSERT_FALSE(up.ok());
      EXPECT_TRUE(up.error() == singbox::ErrNoSupportedTransport) << up.error().text();
      // The document is built before the core is looked up and before the file is written, so a
      // failure there leaves no trace of either.
      EXPECT_EQ(findCalls_, 0);
      EXPECT_TRUE(runner_->Starts().empty());
      EXPECT_FALSE(ConfigExists());
    }
  }
}

TEST_F(TunnelTest, EverySkippedTransportIsLogged) {
  Make();
  SetConfig([&](base::Json& conf) {
    // One unusable transport goes in front of the two good ones and one behind them, which shows
    // that skipping neither stops the loop nor disturbs the order of the labels.
    conf["candidates"].insert(conf["candidates"].begin(),
                              base::Json::parse(R"({"protocol":"tuic","profile":{"payload":{"outbounds":[{"type":"tuic",
          "server":"198.51.100.10","server_port":443,"uuid":"u"}]}}})"));
    conf["candidates"].push_back(base::Json::parse(R"({"protocol":"wireguard","profile":{"payload":{}}})"));
  });
  auto up = Start();
  ASSERT_TRUE(up.ok()) << up.error().text();
  EXPECT_EQ(up->server.protocols, (std::vector<std::string>{"vless-reality", "hysteria2"}));
  EXPECT_TRUE(HasLog("level=INFO msg=\"transport skipped\" why=\"tuic: tuic outbound lacks tls\"\n")) << Logged();
  EXPECT_TRUE(HasLog("level=INFO msg=\"transport skipped\" why=\"wireguard: transport not supported by sing-box\"\n"))
      << Logged();
  runner_->Last()->Exit({});
}

TEST_F(TunnelTest, AMissingCoreIsReportedOnlyAfterThePanelCalls) {
  findCore_ =
      base::Error::Wrap("sing-box was not found at /nowhere (set by --singbox or MARVEK_SINGBOX)", ErrCoreNotFound);
  Make([](Config& c) { c.SingboxPath = "/nowhere"; });
  panel().ClearRequests();
  auto up = Start();
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(up.error() == findCore_) << "returned unchanged";
  // The core is looked up in launch, after prepare has finished both calls.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"PUT /me/preferences", "GET /config"}));
  EXPECT_TRUE(runner_->Starts().empty());
  EXPECT_FALSE(ConfigExists());
}

TEST_F(TunnelTest, AnAttemptCancelledBeforeTheCoreStartsStartsNone) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Make([&, cancelFn = cancel](Config& c) {
    // Cancels in the narrow gap between the lookup and the check of the context. A valid path is
    // returned, so nothing but that check can stop the start. The lambda holds its own copy of the
    // cancel function because it runs after the one given to Make has returned.
    c.env.FindCore = [cancelFn](const std::string&) -> base::Result<std::string> {
      cancelFn();  // the session is stopped while the panel calls end
      return std::string("/opt/test/sing-box");
    };
  });
  auto up = Start(ctx);
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(base::Is(up.error(), base::Canceled));
  EXPECT_TRUE(runner_->Starts().empty());
  EXPECT_FALSE(ConfigExists());
}

TEST_F(TunnelTest, AFailedWriteLeavesNoTemporaryFileAndTheEarlierFileAsItWas) {
  struct {
    const char* name;
    bool fullDisk;
    std::string wantPrefix;
  } cases[] = {
      {"write fails", true, "cannot write the sing-box config: write " + runDir() + "/.sing-box-"},
      {"run directory is a file", false, "cannot write the sing-box config: mkdir "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = c.fullDisk ? runDir() : dir_ / "blocked/run";
    Make([&](Config& cfg) { cfg.RunDir = run; });
    if (c.fullDisk) {
      fs::create_directories(run);
      testing::WriteFile(configPath(), "old", 0600);
    } else {
      // A regular file where a parent directory is needed makes the mkdir fail, even for root.
      testing::WriteFile(dir_ / "blocked", "a file", 0600);
    }
    // Declared outside the block so that the assertions run after the limit is lifted; while it
    // holds, it applies to every file the process writes, a test report included.
    base::Result<Tunnel> up = base::Error::New("not run");
    {  // Files may not grow beyond 16 bytes, as on a full disk.
      // By default this signal ends the process when a write passes the limit. Once it is ignored,
      // the write fails with EFBIG instead, the "file too large" expected below.
      signal(SIGXFSZ, SIG_IGN);
      rlimit saved{};
      getrlimit(RLIMIT_FSIZE, &saved);
      rlimit lim = saved;
      // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
      // without privileges.
      if (c.fullDisk) lim.rlim_cur = 16;
      setrlimit(RLIMIT_FSIZE, &lim);
      up = Start();
      setrlimit(RLIMIT_FSIZE, &saved);
    }
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error().text().rfind(c.wantPrefix, 0), 0u) << up.error().text();
    EXPECT_TRUE(runner_->Starts().empty());
    if (c.fullDisk) {
      EXPECT_NE(up.error().text().find("file too large"), std::string::npos) << up.error().text();
      // The directory holds the earlier file alone, so the temporary file is gone.
      EXPECT_EQ(testing::Names(run), std::vector<std::string>{"sing-box.json"});
      EXPECT_EQ(testing::ReadFile(configPath()), "old");
    }
  }
}

TEST(WriteConfig, WritesTheDocumentWithMode0600IntoANewDirectory) {
  testing::TempDir dir;
  // The earlier file is readable by others. The new one must still end up with mode 0600, so its
  // mode may not be inherited from the file it replaces.
  testing::WriteFile(dir / "sing-box.json", "earlier", 0644);
  auto path = writeConfig(dir.path(), "{\n  \"log\": {}\n}");
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(*path, dir / "sing-box.json");
  EXPECT_EQ(testing::ReadFile(*path), "{\n  \"log\": {}\n}");
  EXPECT_EQ(testing::ModeOf(*path), 0600u);
  EXPECT_EQ(testing::Names(dir.path()), std::vector<std::string>{"sing-box.json"});

  // The umask would otherwise take bits from the modes checked below; 077, for example, turns 0750
  // into 0700. It applies to the whole process, so it is restored before the first assertion that
  // can leave the test.
  const mode_t old = ::umask(0);
  auto nested = writeConfig(dir / "a/b", "{}");
  ::umask(old);
  ASSERT_TRUE(nested.ok()) << nested.error().text();
  EXPECT_EQ(testing::ModeOf(dir / "a"), 0750u);
  EXPECT_EQ(testing::ModeOf(dir / "a/b"), 0750u);
}

TEST(ExitText, NamesACleanExit) {
  EXPECT_EQ(exitText(base::Error()), "exit status 0");
  EXPECT_EQ(exitText(base::Error::New("signal: killed")), "signal: killed");
}

TEST_F(TunnelTest, ACoreThatExitsBeforeTheInterfaceIsUpFailsTheAttempt) {
  struct {
    base::Error exit;
    std::string want;
  } cases[] = {
      {base::Error(), "sing-box exited while starting: exit status 0"},
      {base::Error::New("exit status 1"), "sing-box exited while starting: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Make();
    iface_ = Iface::kNever;
    // The core is gone by the time waitReady looks at it. The first check finds no interface, and
    // the sleep that follows reports the finished process instead of using up the timeout. A clean
    // exit is a failure here as well.
    runner_->exitAtStart = c.exit;
    auto up = Start();
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error().text(), c.want);
    // launch calls Stop after any failed wait, even when the core has already ended.
    EXPECT_EQ(runner_->Last()->stops, 1);
    EXPECT_FALSE(ConfigExists());
  }
}

TEST_F(TunnelTest, TheReadinessTimeOutStopsTheCoreAndRemovesTheFile) {
  Make();
  iface_ = Iface::kNever;
  const base::Time t0 = clock_.Now();
  auto up = Start();
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(up.error() == ErrNotReadyInTime);
  EXPECT_EQ(up.error().text(), "the tunnel did not come up in time (check `journalctl -u marvekd`)");
  // Checked at once and after every 200 ms tick of the 25 s.
  EXPECT_EQ(clock_.Now().Sub(t0), 25s);
  // 25 s hold 125 ticks of 200 ms, and the check before the first tick makes 126. The last check
  // comes when no time is left, just before the timeout is returned.
  EXPECT_EQ(ifaceChecks_, 126);
  EXPECT_EQ(runner_->Last()->stops, 1);
  // kStopGrace, 8 s, in milliseconds.
  EXPECT_EQ(runner_->Last()->lastGraceMs, 8000);
  EXPECT_FALSE(ConfigExists());
}

TEST_F(TunnelTest, ALinkNotificationEndsTheReadinessWaitWithoutATick) {
  // Any value but 0 will do: if the hook never ran, the comparison below would fail instead of
  // passing by chance.
  size_t startsAtWatch = 99;
  Make([&](Config& c) {
    auto real = c.env.Watch;
    // The original function is copied into the hook, since the local variable is gone by the time
    // the start calls it.
    c.env.Watch = [&, real] {
      startsAtWatch = runner_->Starts().size();
      return real();
    };
  });
  iface_ = Iface::kNever;
  BlockTicks(true);
  const base::Time t0 = clock_.Now();
  StartAsync();
  // Checked at once, then waiting out the first tick, which never ends by itself.
  ASSERT_TRUE(Eventually([&] { return Blocked() == 1; }));
  EXPECT_EQ(ifaceChecks_, 1);
  ASSERT_EQ(Watches().size(), 1u);
  EXPECT_EQ(startsAtWatch, 0u) << "the watch begins before the core starts";
  // The interface has to be up before the notification is sent. In the other order the woken check
  // could still find it down and begin another tick that never ends.
  iface_ = Iface::kAlways;
  // The event only wakes the wait. Readiness is decided by asking IfaceUp again, hence the second
  // check counted below.
  LastWatch()->Push({netwatch::Link{9, "marvek0", IFF_UP | IFF_RUNNING, false}});
  ASSERT_TRUE(Eventually([&] { return Blocked() == 0; })) << "the tick ended early";
  EXPECT_TRUE(JoinAsync().ok());
  EXPECT_EQ(ifaceChecks_, 2);
  EXPECT_EQ(clock_.Now(), t0) << "no tick passed";
  runner_->Last()->Exit({});
}

TEST_F(TunnelTest, WithoutANetworkWatchTheTicksAlone) {
  Make([](Config& c) {
    // A watch that cannot be opened costs a warning, not the attempt: waitReady gets a null
    // watcher and sleeps on the plain context.
    c.env.Watch = []() -> base::Result<std::unique_ptr<netwatch::Watcher>> {
      return base::Error::New("netlink socket: Permission denied");
    };
  });
  iface_ = Iface::kNever;
  BlockTicks(true);
  StartAsync();
  ASSERT_TRUE(Eventually([&] { return Blocked() == 1; }));
  // Set before the tick is released, so that the check right after it succeeds.
  iface_ = Iface::kAlways;
  ReleaseBlocked();
  EXPECT_TRUE(JoinAsync().ok());
  EXPECT_EQ(ifaceChecks_, 2) << "checked again when the tick ended";
  EXPECT_TRUE(HasLog("level=WARN msg=\"cannot watch the network\" err=\"netlink socket: Permission denied\"\n"))
      << Logged();
  runner_->Last()->Exit({});
}

TEST_F(TunnelTest, AnInterfaceAlreadyUpIsReadyAtTheFirstCheck) {
  Make();
  iface_ = Iface::kAlways;
  const base::Time t0 = clock_.Now();
  auto up = Start();
  ASSERT_TRUE(up.ok()) << up.error().text();
  // The interface is checked before the first sleep, so no tick is spent when it is up already.
  EXPECT_EQ(ifaceChecks_, 1);
  EXPECT_EQ(clock_.Now(), t0);
  EXPECT_TRUE(ConfigExists()) << "the file stays while the core runs";
  runner_->Last()->Exit({});
}

TEST_F(TunnelTest, TheSettlePauseFailsWhenTheCoreExitsDuringIt) {
  Make([](Config& c) { c.Settle = 3s; });
  iface_ = Iface::kAlways;
  // Lets the one settle pause run its full length, which is the successful case.
  AllowInstantSleeps(1);
  auto up = Start();
  ASSERT_TRUE(up.ok()) << up.error().text();
  EXPECT_EQ(Sleeps(), std::vector<Duration>{3s});
  runner_->Last()->Exit({});

  AllowInstantSleeps(0);  // the settle pause now lasts until something ends it
  StartAsync();
  // Once the attempt is blocked, its core has been started, so Last() below is the second core and
  // not the one that ended above.
  ASSERT_TRUE(Eventually([&] { return Blocked() == 1; }));
  runner_->Last()->Exit(base::Error::New("exit status 2"));
  base::Error err = JoinAsync();
  // The interface was up all along. An exit during the pause still wins, because sleepUnless looks
  // at the process before it reports the time as elapsed.
  EXPECT_EQ(err.text(), "sing-box exited while starting: exit status 2");
  EXPECT_FALSE(ConfigExists());
}

TEST_F(TunnelTest, ACancelledWaitStopsTheCoreAndRemovesTheFile) {
  Make();
  iface_ = Iface::kNever;
  BlockTicks(true);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  StartAsync(ctx);
  ASSERT_TRUE(Eventually([&] { return Blocked() == 1; }));
  // The file is there during the wait, so its absence at the end shows that it was removed.
  ASSERT_TRUE(ConfigExists());
  cancel();
  base::Error err = JoinAsync();
  // A cancelled context and news from the watch end the sleep in the same way. waitReady asks the
  // caller's context first, so this returns the cancellation and does not read the watch.
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.text();
  EXPECT_EQ(runner_->Last()->stops, 1);
  EXPECT_FALSE(ConfigExists());
}

TEST_F(TunnelTest, AFailedStartRemovesTheFile) {
  Make();
  runner_->failStart = base::Error::New("starting sing-box: fork/exec /opt/test/sing-box: permission denied");
  auto up = Start();
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(up.error() == runner_->failStart);
  EXPECT_EQ(runner_->Starts().size(), 1u);
  // The file is written before the runner is called, so a start that fails has to take it away
  // again.
  EXPECT_FALSE(ConfigExists());
}

}  // namespace
}  // namespace marvek::daemon
