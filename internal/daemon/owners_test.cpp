// How the owners keep out of each other's way: concurrent refusals share one refresh, a caller
// that is gone ends nothing, status never waits on the disk, stopping commands never wait
// behind a pending connect or a slow refresh, a sign-out reaches a sign-in just starting, and
// concurrent "servers" requests share one fetch. Each test is named after the fault it guards.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/api/client.h"
#include "internal/base/atomic_file.h"
#include "internal/daemon/errors.h"
#include "testing/daemon_fake_env.h"

namespace marvek::daemon {
namespace {

using testing::FakePanel;

// A bound on waiting for something that must not block: far longer than any answer here takes,
// so only a fault reaches it.
constexpr auto kPrompt = 5s;

class OwnersTest : public DaemonEnv {
 protected:
  ~OwnersTest() override {
    // An assertion that failed while a request waited: let everything end before joining.
    ReleaseAll();
    if (gate_) gate_->Set();
    if (d_) d_->Shutdown();
    for (auto& t : threads_) t.join();
  }

  // Runs fn on a thread of its own; the future's wait tells whether it returned in time.
  template <class F>
  auto Async(F fn) -> std::future<decltype(fn())> {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto f = task->get_future();
    threads_.emplace_back([task] { (*task)(); });
    return f;
  }
  template <class T>
  static bool Returns(std::future<T>& f) {
    return f.wait_for(kPrompt) == std::future_status::ready;
  }

  // Every save blocks in the storage seam until gate_ is set; writes_ counts the saves begun.
  void MakeWithSlowDisk(std::string stateText = "") {
    gate_ = std::make_shared<base::Event>();
    Make(
        [this](Config& c) {
          c.env.Write = [this, gate = gate_](const std::string& path, std::string_view data, std::string_view pattern) {
            writes_++;
            changes_.Note();
            gate->Wait();
            return base::WriteFileAtomic(path, data, pattern);
          };
        },
        std::move(stateText));
  }

  size_t Refreshes() { return panel().Requests("/auth/refresh").size(); }

  std::shared_ptr<base::Event> gate_;
  std::atomic<int> writes_{0};
  std::vector<std::thread> threads_;
};

std::string codeOf(const Daemon::Answer<proto::Status>& a) {
  if (auto* e = std::get_if<proto::Error>(&a)) return e->code + " " + e->message;
  return "ok";
}

TEST_F(OwnersTest, ConcurrentRefusalsOfOneTokenShareOneRefreshAndStaySignedIn) {
  Make();
  panel().ExpireAccessToken();
  panel().ClearRequests();
  const std::string refused = Saved().AccessToken;
  auto api = d_->config().env.API;
  // Both calls are refused on the same token before either refreshes.
  std::atomic<int> arrived{0};
  auto servers = [&](const std::string& token, const std::string& dev) -> base::Error {
    if (arrived.fetch_add(1) < 2) {
      changes_.Note();
      if (!Eventually([&] { return arrived.load() >= 2; })) return base::Error::New("the other call never came");
    }
    auto got = api->Servers(base::Context::Background(), token, dev);
    return got.ok() ? base::Error() : got.error();
  };
  auto a = Async([&] { return d_->account().call(base::Context::Background(), servers); });
  auto b = Async([&] { return d_->account().call(base::Context::Background(), servers); });
  ASSERT_TRUE(Returns(a) && Returns(b));
  base::Error ea = a.get(), eb = b.get();
  EXPECT_TRUE(ea.ok()) << ea.text();
  EXPECT_TRUE(eb.ok()) << eb.text();
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_TRUE(Saved().LoggedIn());
  EXPECT_EQ(Saved().AccessToken, panel().AccessToken());
  EXPECT_TRUE(d_->status().loggedIn);
  // A refusal of a token already replaced takes the stored one.
  auto late = d_->account().refreshAfter(base::Context::Background(), refused);
  ASSERT_TRUE(late.ok()) << late.error().text();
  EXPECT_EQ(late->token, panel().AccessToken());
  EXPECT_EQ(Refreshes(), 1u);
}

TEST_F(OwnersTest, ACallerThatHangsUpAtARefusalEndsNothing) {
  Make();
  panel().ClearRequests();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int runs = 0;
  base::Error err = d_->account().call(ctx, [&, cancel = cancel](const std::string&, const std::string&) {
    runs++;
    cancel();  // the client hangs up just as the panel answers
    return api::Error{401, "AUTH_INVALID_CREDENTIALS", "no", 0, {}}.ToError();
  });
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.text();
  EXPECT_EQ(runs, 1) << "no repeat for a caller that is gone";
  EXPECT_EQ(Refreshes(), 0u);
  EXPECT_TRUE(Saved().LoggedIn());
  EXPECT_TRUE(d_->status().loggedIn);
  EXPECT_EQ(d_->status().lastError, "");
}

TEST_F(OwnersTest, StatusAnswersWhileASaveIsOnTheDisk) {
  struct {
    const char* name;
    std::function<void(Daemon&)> change;
  } cases[] = {
      {"autoconnect", [](Daemon& d) { (void)d.setAutoConnect(true); }},
      {"a session the panel ended", [](Daemon& d) { d.account().endSession("signed out elsewhere"); }},
      {"sign-out", [](Daemon& d) { (void)d.logout(base::Context::Background(), false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeWithSlowDisk();
    const proto::Status before = d_->status();
    auto changed = Async([&] { c.change(*d_); });
    ASSERT_TRUE(Eventually([&] { return writes_ > 0; }));
    // The save is held on the disk: what the control loop answers itself still answers.
    auto status = Async([&] { return d_->status(); });
    auto login = Async([&] { return d_->loginStatus(); });
    auto ping = Async([&] { return d_->Handle(base::Context::Background(), {"status", ""}).ok(); });
    ASSERT_TRUE(Returns(status) && Returns(login) && Returns(ping));
    EXPECT_EQ(status.get(), before) << "a change is published once it is saved";
    gate_->Set();
    ASSERT_TRUE(Returns(changed));
    EXPECT_NE(d_->status(), before);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
}

TEST_F(OwnersTest, StoppingCommandsCancelAPendingConnectAndAnswerAtOnce) {
  struct {
    const char* name;
    std::function<Daemon::Answer<proto::Status>(Daemon&)> stop;
    bool signedIn;
  } cases[] = {
      {"disconnect", [](Daemon& d) { return d.disconnect(base::Context::Background()); }, true},
      {"logout", [](Daemon& d) { return d.logout(base::Context::Background(), false); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    iface_ = Iface::kNever;
    BlockTicks(true);  // the connect waits in the readiness check for ever
    auto pending = Async([&] { return d_->connect(base::Context::Background(), {}); });
    ASSERT_TRUE(Eventually([&] { return Blocked() == 1 && runner_->Running() == 1; }));
    auto stopped = Async([&] { return c.stop(*d_); });
    ASSERT_TRUE(Returns(stopped));
    EXPECT_EQ(codeOf(stopped.get()), "ok");
    ASSERT_TRUE(Returns(pending));
    EXPECT_EQ(codeOf(pending.get()), "INTERNAL cancelled");
    EXPECT_EQ(runner_->Running(), 0);
    EXPECT_EQ(d_->status().loggedIn, c.signedIn);
    EXPECT_EQ(Saved().LoggedIn(), c.signedIn);
    BlockTicks(false);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
}

TEST_F(OwnersTest, ARequestWhoseContextEndedBeforeItCouldActDoesNothing) {
  Make();
  ASSERT_EQ(codeOf(d_->connect(base::Context::Background(), {})), "ok");
  auto [gone, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(codeOf(d_->disconnect(gone)), "INTERNAL cancelled");
  EXPECT_EQ(d_->status().state, proto::kStateConnected);
  EXPECT_EQ(codeOf(d_->logout(gone, false)), "INTERNAL cancelled");
  EXPECT_TRUE(Saved().LoggedIn());
  EXPECT_EQ(d_->status().state, proto::kStateConnected);
  EXPECT_EQ(runner_->Running(), 1);
}

TEST_F(OwnersTest, ASlowRefreshHoldsNoCallerAndStillStoresItsPair) {
  const std::string pair = R"({"access_token":"access-late","refresh_token":"refresh-late","expires_in":900})";
  struct {
    const char* name;
    bool viaDisconnect;  // else a caller that hangs up
  } cases[] = {{"a caller that hangs up", false}, {"disconnect of an autoconnect session", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(nullptr, SignedIn(10s, "srv-de-1"));  // within the refresh margin: the next call refreshes
    FakePanel::Fault slow{"POST", "/auth/refresh", 200, pair};
    slow.times = 1;
    slow.delay = 2s;
    panel().Inject(slow);
    std::future<bool> answered;
    if (c.viaDisconnect) {
      d_->sessions().autoConnectAtStart();
      ASSERT_TRUE(panel().WaitForRequests("/auth/refresh", 1, kPrompt));
      answered = Async([&] { return std::holds_alternative<proto::Status>(d_->disconnect()); });
    } else {
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      answered = Async([&, ctx = ctx] { return !d_->account().auth(ctx).ok(); });
      ASSERT_TRUE(panel().WaitForRequests("/auth/refresh", 1, kPrompt));
      cancel();
    }
    ASSERT_TRUE(Returns(answered));
    EXPECT_TRUE(answered.get());
    EXPECT_NE(Saved().AccessToken, "access-late") << "answered before the refresh did";
    ASSERT_TRUE(Eventually([&] { return Saved().AccessToken == "access-late"; }));
    EXPECT_EQ(Saved().RefreshToken, "refresh-late");
    EXPECT_EQ(d_->status().state, proto::kStateDisconnected);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
}

TEST_F(OwnersTest, ASignOutWhileASignInStartsLeavesNoAttempt) {
  Make(nullptr, R"({"schema":1,"device_key":")" + std::string(64, 'a') + R"("})");
  FakePanel::Fault slow{"POST", "/auth/link/start", 200,
                        R"({"code":"WXYZ-2345","url":"https://my.marvek.net/link?code=WXYZ-2345",)"
                        R"("poll_token":"poll-token-1","expires_in":600,"interval":2})"};
  slow.delay = 300ms;
  panel().Inject(slow);
  auto started = Async([&] { return d_->loginStart(base::Context::Background()); });
  ASSERT_TRUE(panel().WaitForRequests("/auth/link/start", 1, kPrompt));
  ASSERT_EQ(codeOf(d_->logout(base::Context::Background(), false)), "ok");
  ASSERT_TRUE(Returns(started));
  auto a = started.get();
  ASSERT_TRUE(std::holds_alternative<proto::Error>(a));
  EXPECT_EQ(std::get<proto::Error>(a).message, "cancelled");
  auto st = d_->loginStatus();
  ASSERT_TRUE(std::holds_alternative<proto::Error>(st));
  EXPECT_EQ(std::get<proto::Error>(st).code, "NO_LOGIN_IN_PROGRESS");
  EXPECT_EQ(panel().Polls(), 0);
}

TEST_F(OwnersTest, ConcurrentServersRequestsShareOneFetch) {
  Make();
  FakePanel::Fault slow{"GET", "/servers", 200, R"({"servers":[{"id":"s1","name":"Frankfurt 1","country":"DE"}]})"};
  slow.delay = 300ms;
  panel().Inject(slow);
  panel().ClearRequests();
  std::vector<std::future<proto::Reply>> replies;
  replies.push_back(Async([&] { return d_->Handle(base::Context::Background(), {"servers", ""}); }));
  ASSERT_TRUE(panel().WaitForRequests("/servers", 1, kPrompt));
  auto [leaving, hangUp] = base::WithCancel(base::Context::Background());
  replies.push_back(Async([&, leaving = leaving] { return d_->Handle(leaving, {"servers", ""}); }));
  for (int i = 0; i < 6; i++) {
    replies.push_back(Async([&] { return d_->Handle(base::Context::Background(), {"servers", ""}); }));
  }
  hangUp();  // a request that leaves ends nothing for the others
  for (size_t i = 0; i < replies.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Returns(replies[i]));
    proto::Reply r = replies[i].get();
    if (i == 1) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto text = r.Encode();
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("Frankfurt 1"), std::string::npos) << *text;
  }
  EXPECT_EQ(panel().Requests("/servers").size(), 1u);
}

}  // namespace
}  // namespace marvek::daemon
