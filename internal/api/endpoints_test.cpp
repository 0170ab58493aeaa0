/*
 * Checks the panel client's calls against a fake panel, looking at both ends: the result or error
 * the client returns, and the method, headers and body the panel recorded. A test either lets the
 * panel answer from its own scenario or queues an answer or fault for a path and then makes the
 * call that uses it up. Calls that need a session first take tokens from the panel. The sign-in
 * wait tests share a test clock that the recorded waits advance, so minutes of polling pass
 * without real waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/client.h"
#include "testing/fake_panel.h"

namespace marvek::api {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;

const base::Context kBg = base::Context::Background();

class EndpointTest : public ::testing::Test {
 protected:
  // Answers the next request to `path` with the status and body.
  void Answer(const std::string& path, int status, std::string body) {
    panel.AnswerOnce(path, status, std::move(body));
  }
  // Requests to a path accumulate, so call this before the test sends a second one there. It uses
  // EXPECT because ASSERT can only return from a void function; the empty request then keeps
  // back() off an empty list.
  FakePanel::Request Only(const std::string& path) {
    auto reqs = panel.Requests(path);
    EXPECT_EQ(reqs.size(), 1u) << path;
    return reqs.empty() ? FakePanel::Request{} : reqs.back();
  }

  // Declared before the client, which is built from its URL and is destroyed first.
  FakePanel panel;
  std::unique_ptr<Client> client = New(panel.URL());
};

TEST_F(EndpointTest, LinkStart) {
  auto ls = client->LinkStart(kBg, "my box");
  ASSERT_TRUE(ls.ok()) << ls.error().text();
  EXPECT_EQ(ls->Code, "WXYZ-2345");
  EXPECT_EQ(ls->PollToken, "poll-token-1");
  EXPECT_EQ(ls->URL, "https://my.marvek.net/link?code=WXYZ-2345");
  EXPECT_EQ(ls->ExpiresIn, 600);
  EXPECT_EQ(ls->Interval, 2);
  const auto req = Only("/auth/link/start");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, R"({"platform":"linux","device_name":"my box"})");
  // Sign-in starts before there is a session, so neither a token nor a device id may go out.
  EXPECT_FALSE(req.Header("Authorization"));
  EXPECT_FALSE(req.Header("X-Device-ID"));

  // A body without a code, with an empty poll token, or with nothing at all gives the same local
  // error, which AsError does not take for a panel error.
  for (const char* body : {R"({"poll_token":"p"})", R"({"code":"C","poll_token":""})", "", "{}"}) {
    Answer("/auth/link/start", 200, body);
    auto bad = client->LinkStart(kBg, "x");
    ASSERT_FALSE(bad.ok()) << body;
    EXPECT_EQ(bad.error().text(), "the panel answered without a sign-in code");
    EXPECT_FALSE(AsError(bad.error()));
  }
  Answer("/auth/link/start", 200, R"({"code":"C","poll_token":"P","interval":"2"})");
  auto typed = client->LinkStart(kBg, "x");
  // rfind at position 0 can match only at the start, so this tests the prefix alone. The interval
  // was a string where a number is due.
  EXPECT_EQ(typed.error().text().rfind("unexpected answer from the panel: ", 0), 0u);
}

TEST_F(EndpointTest, PollDecision) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool approved;
  };
  // In these cases approval follows from the HTTP status and the access token, not from the status
  // member of the body: 202 stays pending even with tokens, while 201 with a token is approved
  // although its body says pending. A missing refresh token does not prevent approval.
  const Case cases[] = {
      {"202 with tokens is pending", 202, R"({"status":"approved","access_token":"a","refresh_token":"r"})", false},
      {"202 empty", 202, "", false},
      {"200 with only a status", 200, R"({"status":"approved"})", false},
      {"200 empty body", 200, "", false},
      {"200 access token without refresh token", 200, R"({"access_token":"a","refresh_token":""})", true},
      {"201 with a token", 201, R"({"status":"pending","access_token":"a"})", true},
  };
  for (const Case& c : cases) {
    Answer("/auth/link/poll", c.status, c.body);
    auto r = client->LinkPoll(kBg, "poll-token-1");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->Approved, c.approved) << c.name;
    if (c.approved) {
      EXPECT_EQ(r->tokens.AccessToken, "a");
    }
  }
  EXPECT_EQ(panel.Requests("/auth/link/poll").back().body, R"({"poll_token":"poll-token-1"})");

  auto wrong = client->LinkPoll(kBg, "nope");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(HasCode(wrong.error(), "LINK_NOT_FOUND"));
}

// WaitLink with the waiting recorded instead of done, and a clock that the waits advance.
class WaitLinkTest : public EndpointTest {
 protected:
  WaitLinkTest() {
    client->Now = [this] { return now; };
    wait = [this](const base::Context& ctx, base::Clock::duration d) -> base::Error {
      waits.push_back(d);
      // The client reads this same clock: without the advance, a link that stays pending would
      // never reach its deadline and the loop would not end.
      now = now.Add(d);
      // The hook runs before the context is read, so a cancel made in it ends this same wait.
      if (onWait) onWait();
      return ctx.Err();
    };
  }
  api::LinkStart Start(int interval, int64_t expiresIn = 600) {
    api::LinkStart ls;
    ls.Code = "WXYZ-2345";
    ls.PollToken = "poll-token-1";
    ls.Interval = interval;
    ls.ExpiresIn = expiresIn;
    return ls;
  }

  base::Time now = base::Time::FromUnix(1700000000);
  std::vector<base::Clock::duration> waits;
  std::function<void()> onWait;
  SleepFunc wait;
};

// Intervals of 0 and -4 fall back to 3 s, while 1 and 5 are used as given. The first poll goes out
// before any wait, so two pending answers mean two waits and three polls.
TEST_F(WaitLinkTest, IntervalAndApproval) {
  struct Case {
    int interval;
    base::Clock::duration want;
  };
  for (const Case& c : {Case{0, 3s}, Case{-4, 3s}, Case{1, 1s}, Case{5, 5s}}) {
    waits.clear();
    panel.Update([](FakePanel::Scenario& s) {
      s.pendingPolls = 2;
      s.linkOutcome = FakePanel::LinkOutcome::kApprove;
    });
    const int before = panel.Polls();
    // The panel counts polls across the cases, so the threshold moves with the count. In the
    // second case before is 3 and pendingPolls becomes 5: polls 4 and 5 are pending and poll 6
    // approves.
    panel.Update([&](FakePanel::Scenario& s) { s.pendingPolls = before + 2; });
    auto tokens = client->WaitLink(kBg, wait, Start(c.interval));
    ASSERT_TRUE(tokens.ok()) << tokens.error().text();
    EXPECT_EQ(tokens->AccessToken, panel.AccessToken());
    EXPECT_EQ(tokens->RefreshToken, panel.RefreshToken());
    EXPECT_EQ(tokens->ExpiresIn, 900);
    EXPECT_EQ(waits, (std::vector<base::Clock::duration>{c.want, c.want})) << c.interval;
    EXPECT_EQ(panel.Polls(), before + 3);
  }
}

TEST_F(WaitLinkTest, GivesUpWithALocalLinkExpired) {
  panel.Update([](FakePanel::Scenario& s) { s.linkOutcome = FakePanel::LinkOutcome::kPending; });
  const base::Time start = now;
  auto r = client->WaitLink(kBg, wait, Start(5, 600));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "LINK_EXPIRED: the sign-in code has expired");
  const auto e = AsError(r.error());
  ASSERT_TRUE(e);
  // Status 0 tells this error from one the panel sent: the client made it without an HTTP answer.
  EXPECT_EQ(e->Status, 0);
  EXPECT_EQ(e->Code, "LINK_EXPIRED");
  // The code's 600 s plus five minutes, give or take one interval.
  const auto waited = now.Sub(start);
  EXPECT_GE(waited, 900s);
  EXPECT_LE(waited, 905s);
  // One poll goes before the first wait and one after each. With 5 s intervals, stopping at
  // exactly 900 s would mean 180 waits and 181 polls.
  EXPECT_EQ(static_cast<size_t>(panel.Polls()), waits.size() + 1);
}

// Three 429 answers cost three waits of the unchanged 2 s interval, with no growing delay; the
// fourth poll reaches the panel's own scenario, which approves.
TEST_F(WaitLinkTest, RateLimitedIsRetriedAtTheSamePace) {
  FakePanel::Fault f;
  f.path = "/auth/link/poll";
  f.status = 429;
  f.body = FakePanel::Envelope("RATE_LIMITED", "slow down");
  f.times = 3;
  panel.Inject(f);
  auto r = client->WaitLink(kBg, wait, Start(2));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(waits, (std::vector<base::Clock::duration>(3, 2s)));
}

// Retrying depends on the decoded code, not on the status: a 429 whose body lacks the envelope
// carries no code and ends the wait, and so does a code that merely begins with RATE_LIMITED.
// Without a code the error text is the standard phrase of the status.
TEST_F(WaitLinkTest, OtherPanelErrorsEndTheWait) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {429, R"({"code":"RATE_LIMITED"})", "Too Many Requests"},  // no envelope: no code
      {500, FakePanel::Envelope("RATE_LIMITED_X", "m"), "RATE_LIMITED_X: m"},
      {500, "oops", "Internal Server Error"},
      {403, FakePanel::Envelope("LINK_DENIED", "denied"), "LINK_DENIED: denied"},
  };
  for (const Case& c : cases) {
    waits.clear();
    FakePanel::Fault f;
    f.path = "/auth/link/poll";
    f.status = c.status;
    f.body = c.body;
    f.times = 1;
    panel.Inject(f);
    auto r = client->WaitLink(kBg, wait, Start(2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(waits.empty()) << c.text;
  }
  panel.Update([](FakePanel::Scenario& s) { s.linkOutcome = FakePanel::LinkOutcome::kDeny; });
  auto denied = client->WaitLink(kBg, wait, Start(2));
  EXPECT_TRUE(HasCode(denied.error(), "LINK_DENIED"));
}

TEST_F(WaitLinkTest, ConnectionFailuresAndBadAnswersAreRetried) {
  // An answer that does not decode, then pending ones; and a panel that is gone.
  panel.Update([](FakePanel::Scenario& s) { s.linkOutcome = FakePanel::LinkOutcome::kPending; });
  Answer("/auth/link/poll", 200, "{not json");
  auto [ctx, cancel] = base::WithCancel(kBg);
  auto gone = New("http://127.0.0.1:1/api/v1");
  // Shares the test clock, so this client's deadline also follows the recorded waits.
  gone->Now = client->Now;
  // Retries would go on until the link expires, so the third wait cancels. The cancel function is
  // captured through an initializer because a lambda cannot capture a structured binding directly
  // before C++20.
  onWait = [&, cancel = cancel] {
    if (waits.size() == 3) cancel();
  };
  auto r = client->WaitLink(ctx, wait, Start(4));
  EXPECT_TRUE(base::Is(r.error(), base::Canceled)) << r.error().text();
  EXPECT_EQ(waits, (std::vector<base::Clock::duration>(3, 4s)));

  waits.clear();
  auto [ctx2, cancel2] = base::WithCancel(kBg);
  onWait = [&, cancel2 = cancel2] {
    if (waits.size() == 3) cancel2();
  };
  auto r2 = gone->WaitLink(ctx2, wait, Start(4));
  EXPECT_TRUE(base::Is(r2.error(), base::Canceled)) << r2.error().text();
  EXPECT_EQ(waits.size(), 3u);
}

TEST_F(WaitLinkTest, CancelledBetweenPollsDoesNotPollAgain) {
  panel.Update([](FakePanel::Scenario& s) { s.linkOutcome = FakePanel::LinkOutcome::kPending; });
  auto [ctx, cancel] = base::WithCancel(kBg);
  // The real cancellable wait: it ends as soon as the context does.
  SleepFunc real = [&, cancel = cancel](const base::Context& c, base::Clock::duration d) {
    // Cancelling first means that Sleep starts on an ended context and must return at once.
    cancel();
    return Sleep(c, d);
  };
  // Measured on the real clock, not on now: a Sleep that ignored the context would take 30 s and
  // break the 5 s bound.
  const auto start = base::Clock::now();
  auto r = client->WaitLink(ctx, real, Start(30));
  EXPECT_LT(base::Clock::now() - start, 5s);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
  EXPECT_EQ(panel.Polls(), 1);

  auto [done, stop] = base::WithCancel(kBg);
  stop();
  auto r2 = client->WaitLink(done, wait, Start(2));
  EXPECT_TRUE(base::Is(r2.error(), base::Canceled));
  EXPECT_EQ(panel.Polls(), 1);  // a context that has ended sends no poll
}

TEST_F(EndpointTest, RegisterDevice) {
  const auto [access, refresh] = panel.IssueTokens();
  Registration reg{"key-1", "box", "linux", "1.9.2", "Debian GNU/Linux 12", "hw-1", ClientCapabilities()};
  auto dev = client->RegisterDevice(kBg, access, reg);
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  EXPECT_EQ(dev->ID, "dev-1");
  EXPECT_EQ(dev->Name, "box");
  const auto req = Only("/devices/register");
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + access);
  // The panel assigns the device id in its answer, so registration cannot send one yet.
  EXPECT_FALSE(req.Header("X-Device-ID"));
  EXPECT_EQ(req.body,
            R"({"device_key":"key-1","name":"box","platform":"linux","app_version":"1.9.2",)"
            R"("os_version":"Debian GNU/Linux 12","hardware_id":"hw-1","capabilities":{"config_formats":["sing-box"],)"
            R"("protocols":["vless-reality","hysteria2","tuic","shadowsocks"]}})");

  struct Case {
    std::string body;
    std::string id, name;  // empty id: the check fails
  };
  // A non-empty id at the top level wins; otherwise the data object supplies both id and name. In
  // the third case the empty top id selects data, and the name stays empty instead of becoming
  // "top". A missing name is accepted, a missing id is not.
  const Case cases[] = {
      {R"({"data":{"id":"d2","name":"n2"}})", "d2", "n2"},
      {R"({"id":"d1","name":"n1","data":{"id":"d2","name":"n2"}})", "d1", "n1"},
      {R"({"id":"","name":"top","data":{"id":"d2"}})", "d2", ""},
      {R"({"id":"d1"})", "d1", ""},
      {R"({"name":"n"})", "", ""},
      {R"({"data":null})", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Answer("/devices/register", 200, c.body);
    auto r = client->RegisterDevice(kBg, access, reg);
    if (c.id.empty()) {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().text(), "the panel registered the device without an id");
    } else {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().text();
      EXPECT_EQ(r->ID, c.id) << c.body;
      EXPECT_EQ(r->Name, c.name) << c.body;
    }
  }
  Answer("/devices/register", 200, R"({"data":"d2"})");
  EXPECT_EQ(client->RegisterDevice(kBg, access, reg).error().text().rfind("unexpected answer", 0), 0u);
}

TEST_F(EndpointTest, Refresh) {
  const auto [access, refresh] = panel.IssueTokens();
  auto t = client->Refresh(kBg, refresh, "dev-1");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->AccessToken, "access-2");
  EXPECT_EQ(t->RefreshToken, "refresh-2");
  EXPECT_EQ(t->TokenType, "Bearer");
  EXPECT_EQ(t->ExpiresIn, 900);
  const auto req = Only("/auth/refresh");
  EXPECT_FALSE(req.Header("Authorization"));
  EXPECT_EQ(req.Header("X-Device-ID"), "dev-1");
  EXPECT_EQ(req.body, R"({"refresh_token":")" + refresh + R"("})");

  // The old refresh token was spent.
  auto again = client->Refresh(kBg, refresh, "dev-1");
  EXPECT_TRUE(HasCode(again.error(), "AUTH_REFRESH_REUSED"));
  EXPECT_TRUE(IsSessionEnded(again.error()));

  // A refresh needs both tokens, whereas a link poll above passes with an empty refresh token.
  for (const char* body : {R"({"access_token":"a","refresh_token":""})", R"({"refresh_token":"r"})", ""}) {
    Answer("/auth/refresh", 200, body);
    auto r = client->Refresh(kBg, "refresh-2", "dev-1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "the panel answered the refresh without tokens") << body;
  }
}

TEST_F(EndpointTest, Servers) {
  const auto [access, refresh] = panel.IssueTokens();
  auto list = client->Servers(kBg, access, "dev-1");
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  const Server& s = (*list)[0];
  EXPECT_EQ(s.ID, "srv-de-1");
  EXPECT_EQ(s.Name, "Frankfurt 1");
  EXPECT_EQ(s.Country, "DE");
  EXPECT_EQ(s.City, "Frankfurt");
  EXPECT_EQ(s.Region, "eu");
  EXPECT_EQ(s.Status, "online");
  EXPECT_EQ(s.Load, "12");
  EXPECT_EQ(s.Protocols, (std::vector<std::string>{"vless-reality", "hysteria2"}));
  const auto req = Only("/servers");
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + access);
  EXPECT_EQ(req.Header("X-Device-ID"), "dev-1");
  EXPECT_FALSE(req.Header("Content-Type"));

  // A missing servers list reads as an empty one, not as an error.
  Answer("/servers", 200, "{}");
  auto none = client->Servers(kBg, access, "dev-1");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // The load is text, "12" in the panel's own list, so a number here fails to decode.
  Answer("/servers", 200, R"({"servers":[{"id":"s","load":12}]})");
  EXPECT_EQ(client->Servers(kBg, access, "dev-1").error().text().rfind("unexpected answer from the panel: ", 0), 0u);

  panel.ExpireAccessToken();
  EXPECT_TRUE(HasCode(client->Servers(kBg, access, "dev-1").error(), "AUTH_TOKEN_EXPIRED"));
}

TEST_F(EndpointTest, PreferenceThenConfig) {
  const auto [access, refresh] = panel.IssueTokens();
  EXPECT_FALSE(client->SetPreference(kBg, access, "dev-1", Preference{"", "", "auto", "srv-de-1"}));
  const auto pref = Only("/me/preferences");
  EXPECT_EQ(pref.method, "PUT");
  EXPECT_EQ(pref.Header("Content-Type"), "application/json");
  EXPECT_EQ(
      pref.body,
      R"({"preferred_region":"","preferred_country":"","preferred_protocol":"auto","preferred_node_id":"srv-de-1"})");

  auto cfg = client->Config(kBg, access, "dev-1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  const auto req = Only("/config");
  EXPECT_EQ(req.query, "protocol=auto");
  EXPECT_EQ(req.Header("X-Device-ID"), "dev-1");
  EXPECT_EQ(cfg->ServerID(), "srv-de-1");
  EXPECT_EQ(cfg->Revision, 7u);
  ASSERT_EQ(cfg->Candidates.size(), 2u);
  EXPECT_EQ(cfg->Candidates[0].Protocol, "vless-reality");
  EXPECT_EQ(cfg->Candidates[1].Protocol, "hysteria2");
  // The payload is kept as text; parsing it compares the content without regard to white space or
  // member order.
  EXPECT_EQ(base::Json::parse(cfg->Candidates[1].Profile.Payload),
            FakePanel::DefaultConfig()["candidates"][1]["profile"]["payload"]);
  EXPECT_EQ(cfg->Profile.Format, "sing-box");

  // A server id that is not a string reads as empty and a null expiry is accepted, but an empty
  // expiry string below fails the whole answer.
  Answer("/config", 200, R"({"server":{"id":7},"expires_at":null})");
  auto numeric = client->Config(kBg, access, "dev-1");
  ASSERT_TRUE(numeric.ok());
  EXPECT_EQ(numeric->ServerID(), "");
  Answer("/config", 200, R"({"expires_at":""})");
  EXPECT_EQ(client->Config(kBg, access, "dev-1").error().text().rfind("unexpected answer from the panel: ", 0), 0u);

  Answer("/me/preferences", 500, "");
  EXPECT_EQ(client->SetPreference(kBg, access, "dev-1", Preference{"", "", "auto", ""}).text(),
            "Internal Server Error");
  // An empty node id is left out of the body, whereas an empty region and country are sent as
  // empty strings.
  EXPECT_EQ(panel.Requests("/me/preferences").back().body,
            R"({"preferred_region":"","preferred_country":"","preferred_protocol":"auto"})");
}

// The slash in the id would split the path into two segments, so it must travel as %2F; the
// X-Device-ID header carries it unescaped.
TEST_F(EndpointTest, ActivateAndRemoveEscapeTheDeviceID) {
  panel.Update([](FakePanel::Scenario& s) {
    s.deviceID = "a/b";
    s.suspended = base::Json::parse(R"([{"id":"old","name":"laptop","platform":"windows","last_seen_at":"x"}])");
  });
  const auto [access, refresh] = panel.IssueTokens();
  auto act = client->Activate(kBg, access, "a/b");
  ASSERT_TRUE(act.ok()) << act.error().text();
  EXPECT_EQ(act->DeviceID, "a/b");
  ASSERT_EQ(act->Suspended.size(), 1u);
  EXPECT_EQ(act->Suspended[0].ID, "old");
  EXPECT_EQ(act->Suspended[0].Platform, "windows");
  const auto req = Only("/devices/a%2Fb/activate");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v1/devices/a%2Fb/activate");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.Header("Content-Length"), "0");
  EXPECT_FALSE(req.Header("Content-Type"));
  EXPECT_EQ(req.Header("X-Device-ID"), "a/b");

  EXPECT_FALSE(client->RemoveDevice(kBg, access, "a/b"));
  const auto del = Only("/devices/a%2Fb");
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_TRUE(panel.DeviceRemoved());

  // The device limit and the active devices in the panel's error envelope must survive into the
  // client's error.
  Answer("/devices/a%2Fb/activate", 403,
         FakePanel::Envelope("DEVICE_LIMIT_REACHED", "no free slot", 3, base::Json::parse(R"([{"id":"x"}])")));
  auto full = client->Activate(kBg, access, "a/b");
  const auto e = AsError(full.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->DeviceLimit, 3);
  EXPECT_EQ(e->ActiveDevices.size(), 1u);
}

TEST_F(EndpointTest, Logout) {
  const auto [access, refresh] = panel.IssueTokens();
  EXPECT_FALSE(client->Logout(kBg, refresh));
  const auto req = Only("/auth/logout");
  EXPECT_EQ(req.body, R"({"refresh_token":")" + refresh + R"("})");
  EXPECT_FALSE(req.Header("Authorization"));
  EXPECT_FALSE(req.Header("X-Device-ID"));
  EXPECT_EQ(panel.RefreshToken(), "");
  EXPECT_TRUE(HasCode(client->Refresh(kBg, refresh, "dev-1").error(), "AUTH_REFRESH_REUSED"));
}

// Tests the fake itself: it must refuse a wrong token, another device's id and a revoked device,
// or the tests above could pass with wrong credentials.
TEST_F(EndpointTest, FakePanelChecksCredentials) {
  const auto [access, refresh] = panel.IssueTokens();
  EXPECT_TRUE(HasCode(client->Servers(kBg, "wrong", "dev-1").error(), "AUTH_INVALID_CREDENTIALS"));
  EXPECT_TRUE(HasCode(client->Servers(kBg, access, "dev-2").error(), "DEVICE_TOKEN_MISMATCH"));
  panel.RevokeDevice();
  EXPECT_TRUE(HasCode(client->Config(kBg, access, "dev-1").error(), "DEVICE_REVOKED"));
  EXPECT_TRUE(HasCode(client->Refresh(kBg, refresh, "dev-1").error(), "DEVICE_REVOKED"));
  EXPECT_TRUE(panel.WaitForRequests("/auth/refresh", 1, 1s));
  // Only one refresh was sent, so this wait must time out; 1 ms keeps that short.
  EXPECT_FALSE(panel.WaitForRequests("/auth/refresh", 2, 1ms));
}

}  // namespace
}  // namespace marvek::api
