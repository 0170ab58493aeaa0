/*
 * Tests the panel client, mostly over real loopback sockets: what a request looks like on the
 * wire, how an answer becomes a Reply, an error or a decoded record, and when a connection is kept
 * or given up. Most cases script a FakePanel, call Do or an endpoint method, and then check both
 * the result and the requests or connections that the panel recorded. Raw socket helpers supply
 * what a scripted panel does not: silence, a refused connection, stray bytes on an idle
 * connection. Redirects and TLS run against httplib servers. Servers are declared ahead of the
 * clients that use them, so the client and its kept connections go first.
 */
#include "internal/api/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "internal/base/build_config.h"
#include "testing/fake_panel.h"

namespace marvek::api {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;

// For calls that need no cancellation of their own; a request stuck under it is ended by the
// client's Timeout, as OverallTimeLimit shows.
const base::Context kBg = base::Context::Background();

// A TCP socket listening on 127.0.0.1 at a port the kernel picked; sets `port` to it.
int ListenOnLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0 from the initialiser above, which asks bind for any free port.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // getsockname has to follow bind, since only then is the chosen port known. A failure is
  // recorded but does not stop the test. With a backlog of 16, clients can connect although nobody
  // calls accept.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen";
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The panel base URL on 127.0.0.1 at `port`.
std::string LoopbackURL(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/api/v1"; }

// A TCP listener on 127.0.0.1 that never accepts: connections complete in the kernel's
// backlog, and no answer ever comes.
class SilentListener {
 public:
  SilentListener() : fd_(ListenOnLoopback(port_)) {}
  ~SilentListener() { close(fd_); }
  std::string URL() const { return LoopbackURL(port_); }

 private:
  // Must stay declared before fd_: members are initialised in this order, and the initialiser of
  // fd_ writes the port here. The other way round, the default 0 would overwrite it.
  int port_ = 0;
  int fd_ = -1;
};

// A port with nothing listening on it.
std::string DeadURL() {
  int port = 0;
  // Binding first yields a port that was free a moment ago; once the socket is closed, a
  // connection attempt there is refused.
  close(ListenOnLoopback(port));
  return LoopbackURL(port);
}

// An HTTP/1.1 server on 127.0.0.1 that serves one connection at a time and answers every
// request (a GET, without a body) with {"servers":[{"id":"conn-N"}]}, N counting the
// connections from 1. Stray() writes raw bytes on the current connection between answers,
// as a faulty server might.
class OneConnectionServer {
 public:
  // The thread starts in the constructor body, not in the initialiser list, because Serve uses
  // mu_, conn_ and stopping_, which are declared after thread_ and must be initialised by then.
  OneConnectionServer() : listen_(ListenOnLoopback(port_)) {
    thread_ = std::thread([this] { Serve(); });
  }
  // Wakes Serve from whichever call it blocks in: the first shutdown ends its recv, the second its
  // accept4. The listener is closed only after the join, so its descriptor number cannot be reused
  // while the thread still holds it.
  ~OneConnectionServer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    }
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  std::string URL() const { return LoopbackURL(port_); }

  // Sends `bytes` on the current connection and waits (up to 2 s) until the client's side
  // has received them.
  bool Stray(std::string_view bytes) {
    // Held through the whole wait, so that Serve can neither close conn_ nor send an answer in the
    // middle of the stray bytes.
    std::lock_guard<std::mutex> l(mu_);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
    // the whole test program.
    if (conn_ < 0 || send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      return false;
    }
    for (int i = 0; i < 2000; i++) {
      int unacked = 0;
      // SIOCOUTQ gives the bytes in the send queue that the peer has not acknowledged. At 0 they
      // have all reached the client's kernel, so the next request is sure to find them waiting;
      // without this the test would be a race.
      if (ioctl(conn_, SIOCOUTQ, &unacked) != 0) return false;
      if (unacked == 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  // Body of thread_. The outer loop takes one connection after another, the middle one reads
  // chunks, and the inner one answers each complete request head. Since n rises per accepted
  // connection, the id in an answer tells a test which connection carried it.
  void Serve() {
    for (int n = 1;; n++) {
      const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Covers a connection accepted while the destructor runs: it saw conn_ at -1 and shut
        // nothing down, so a recv on this connection could block and the join with it.
        if (stopping_) {
          close(c);
          return;
        }
        conn_ = c;
      }
      std::string in;
      char chunk[4096];
      for (;;) {
        const ssize_t got = recv(c, chunk, sizeof chunk, 0);
        // 0 means that the client closed or the destructor shut the connection down; a negative
        // value is a socket error. Either way the next connection gets its turn.
        if (got <= 0) break;
        in.append(chunk, static_cast<size_t>(got));
        // A request without a body ends at the blank line. One chunk may hold half a request or
        // several, so what follows the last blank line stays in `in` for the next recv.
        for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
          in.erase(0, end + 4);
          const std::string body = R"({"servers":[{"id":"conn-)" + std::to_string(n) + R"("}]})";
          const std::string answer =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
          // The same lock as in Stray, so an answer and stray bytes never mix on the wire.
          std::lock_guard<std::mutex> l(mu_);
          if (send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
        }
      }
      // Clearing conn_ and closing the socket under one lock keeps Stray and the destructor from
      // touching a descriptor that is already closed.
      std::lock_guard<std::mutex> l(mu_);
      conn_ = -1;
      close(c);
    }
  }

  // Must stay ahead of listen_, whose initialiser stores the port here.
  int port_ = 0;
  int listen_ = -1;
  std::thread thread_;
  std::mutex mu_;
  int conn_ = -1;          // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

// Gives each test its own panel and client. The panel's credential check is off, so a test can
// send any credentials or none and still get an ordinary answer.
class DoTest : public ::testing::Test {
 protected:
  DoTest() {
    panel.Update([](FakePanel::Scenario& s) { s.checkAuth = false; });
  }

  // Answers the next request to `path` with the status and body.
  void Answer(const std::string& path, int status, std::string body) {
    panel.AnswerOnce(path, status, std::move(body));
  }

  // Must come before client: its URL is needed to build the client, and destruction in reverse
  // order drops the client while the panel still runs.
  FakePanel panel;
  std::unique_ptr<Client> client = New(panel.URL());
};

// The argument wins over the environment, and the environment over the built-in default; an empty
// variable counts as unset. Trailing slashes are cut after that choice, which is why "///" ends as
// an empty base and does not fall back to the default.
TEST(New, BaseURL) {
  const char* saved = std::getenv("MARVEK_API_BASE");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned. Afterwards `saved` only tells whether the variable was set.
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* arg;
    const char* env;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {"", "https://panel.example/api/v1///", "https://panel.example/api/v1"},
      {"https://arg.example/api/v1/", "https://env.example/api/v1", "https://arg.example/api/v1"},
      {"", "", std::string(defaultAPIBase)},
      {"", nullptr, std::string(defaultAPIBase)},
      {"///", nullptr, ""},
  };
  for (const Case& c : cases) {
    if (c.env) {
      setenv("MARVEK_API_BASE", c.env, 1);
    } else {
      unsetenv("MARVEK_API_BASE");
    }
    auto cl = New(c.arg);
    EXPECT_EQ(cl->Base, c.want) << c.arg;
    EXPECT_EQ(cl->Timeout, 20s);
    EXPECT_EQ(cl->UserAgent, "");
  }
  // Puts the variable back as it was, set or unset, since later tests in the same process would
  // see the change.
  if (saved) {
    setenv("MARVEK_API_BASE", keep.c_str(), 1);
  } else {
    unsetenv("MARVEK_API_BASE");
  }
  // Only the shape of the default is checked: its first 8 characters are the scheme and its last 7
  // the API path, without a trailing slash.
  EXPECT_EQ(defaultAPIBase.substr(0, 8), "https://");
  EXPECT_EQ(defaultAPIBase.substr(defaultAPIBase.size() - 7), "/api/v1");
}

TEST(Escaping, QueryAndPathSegment) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"protocol", {"auto"}}}), "protocol=auto");
  // Keys come out in byte order, so Z precedes a and é (bytes C3 A9) goes last, while the values
  // of one key keep their given order. A space becomes + and a literal + becomes %2B, so the two
  // stay apart.
  EXPECT_EQ(EncodeQuery({{"b", {"x y", "&=+"}}, {"a", {"1"}}, {"Z", {"~-._"}}, {"é", {"/?"}}}),
            "Z=~-._&a=1&b=x+y&b=%26%3D%2B&%C3%A9=%2F%3F");
  // A slash inside an id must not open a new path segment; the device endpoints depend on this
  // when they put an id in a path.
  EXPECT_EQ(PathEscape("a/b"), "a%2Fb");
  EXPECT_EQ(PathEscape("AZaz09-._~$&+:=@"), "AZaz09-._~$&+:=@");
  // Unlike in a query, a space here is %20. Control characters and bytes outside ASCII are escaped
  // one by one, with no check that they form valid UTF-8.
  EXPECT_EQ(PathEscape(" ;,?#%\"\x01\xff"), "%20%3B%2C%3F%23%25%22%01%FF");
}

// A null query and an empty one look the same on the wire, with no question mark left over. `many`
// is built with b first but goes out as a=1&b=2&b=x+y.
TEST_F(DoTest, URLAndQueryForms) {
  const Query empty;
  const Query one{{"protocol", {"auto"}}};
  const Query many{{"b", {"2", "x y"}}, {"a", {"1"}}};
  struct Case {
    const Query* query;
    std::string target;
  };
  const Case cases[] = {
      {nullptr, "/api/v1/config"},
      {&empty, "/api/v1/config"},
      {&one, "/api/v1/config?protocol=auto"},
      {&many, "/api/v1/config?a=1&b=2&b=x+y"},
  };
  for (const Case& c : cases) {
    // Drops the requests of the previous case, so that exactly one is expected and reqs[0] belongs
    // to this case.
    panel.ClearRequests();
    EXPECT_FALSE(client->Do(kBg, "GET", "/config", c.query, nullptr, nullptr, nullptr).Err);
    auto reqs = panel.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target);
  }
}

// An empty credential field sends no header at all, not an empty one, and Content-Type depends on
// there being a body, not on the method. The path is unknown to the panel, hence the 404; the
// request is recorded all the same.
TEST_F(DoTest, Headers) {
  struct Case {
    const char* name;
    std::optional<Credentials> creds;
    bool withBody;
    // nullopt demands that the header is absent, which differs from present but empty.
    std::optional<std::string> authorization, deviceID, contentType;
  };
  const Case cases[] = {
      {"no credentials, no body", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
      {"device id only", Credentials{"", "dev-1"}, false, std::nullopt, "dev-1", std::nullopt},
      {"token only", Credentials{"tok", ""}, true, "Bearer tok", std::nullopt, "application/json"},
      {"both", Credentials{"tok", "dev-1"}, true, "Bearer tok", "dev-1", "application/json"},
      {"both empty", Credentials{"", ""}, false, std::nullopt, std::nullopt, std::nullopt},
  };
  const base::OJson body = {{"k", "v"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake panel (like many servers) does not read the body of a GET.
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      if (c.withBody && std::string_view(method) == "GET") continue;
      panel.ClearRequests();
      Client::Reply r =
          client->Do(kBg, method, "/x", nullptr, c.creds ? &*c.creds : nullptr, c.withBody ? &body : nullptr, nullptr);
      EXPECT_EQ(r.Status, 404);
      auto reqs = panel.Requests();
      ASSERT_EQ(reqs.size(), 1u);
      const auto& q = reqs[0];
      EXPECT_EQ(q.method, method);
      EXPECT_EQ(q.Header("Authorization"), c.authorization);
      EXPECT_EQ(q.Header("X-Device-ID"), c.deviceID);
      EXPECT_EQ(q.Header("Content-Type"), c.contentType);
      EXPECT_EQ(q.Header("Accept"), "application/json");
      EXPECT_EQ(q.Header("User-Agent"), "marvekd/" + std::string(base::kVersion) + " (linux/amd64)");
      // libcurl can add "Expect: 100-continue" by itself to a request with a body and then hold
      // the body back for the server's go-ahead; the client must not let it.
      EXPECT_EQ(q.Header("Expect"), std::nullopt);
      EXPECT_EQ(q.body, c.withBody ? R"({"k":"v"})" : "");
    }
  }
  // Spelled out on purpose, unlike the expectation in the loop: a change of base::kVersion has to
  // be followed here.
  EXPECT_EQ(DefaultUserAgent(), "marvekd/1.9.2 (linux/amd64)");

  // A value set here replaces the whole default header; left empty, as New leaves it, it selects
  // DefaultUserAgent.
  client->UserAgent = "custom/1";
  panel.ClearRequests();
  EXPECT_FALSE(client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr, nullptr).Err);
  EXPECT_EQ(panel.Requests()[0].Header("User-Agent"), "custom/1");
}

TEST_F(DoTest, TheAnswersDateComesBack) {
  // Taken as Unix seconds, this is the fixed time in the expected header below, so the check does
  // not depend on the clock.
  panel.Update([](FakePanel::Scenario& s) { s.dateAt = 784111777; });
  EXPECT_EQ(client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr, nullptr).Date,
            "Sun, 06 Nov 1994 08:49:37 GMT");
  // A refusal carries it as well.
  Answer("/servers", 401, FakePanel::Envelope("AUTH_INVALID_CREDENTIALS", "no"));
  Client::Reply refused = client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(refused.Status, 401);
  EXPECT_EQ(refused.Date, "Sun, 06 Nov 1994 08:49:37 GMT");
  // An answer without a Date header leaves the field empty and is no error.
  panel.Update([](FakePanel::Scenario& s) { s.sendDate = false; });
  EXPECT_EQ(client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr, nullptr).Date, "");
}

// Sent as it stands, the CR LF in the token would end the Authorization line and begin a header of
// its own. The client refuses the request before anything goes out: Status stays 0 and the panel
// records nothing.
TEST_F(DoTest, HeaderValuesCannotAddHeaders) {
  const Credentials creds{"tok\r\nX-Evil: 1", "dev"};
  Client::Reply r = client->Do(kBg, "GET", "/servers", nullptr, &creds, nullptr, nullptr);
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Err.text().find(R"(invalid header field value for "Authorization")"), std::string::npos) << r.Err.text();
  EXPECT_TRUE(panel.Requests().empty());
}

// The error text is built from what the answer offers: "CODE: message", the code alone if there is
// no message, else the standard phrase for the status, else "HTTP 599". The 429 case has its code
// outside an "error" object, so it is ignored and the phrase is used.
TEST_F(DoTest, FailedAnswersBecomePanelErrors) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    std::string code;
  };
  const Case cases[] = {
      {401, "not json", "Unauthorized", ""},
      {599, "", "HTTP 599", ""},
      {429, R"({"code":"RATE_LIMITED","message":"slow"})", "Too Many Requests", ""},
      {403, FakePanel::Envelope("DEVICE_OVER_LIMIT", "limit reached", 2, base::Json::parse(R"([{"id":"d1"}])")),
       "DEVICE_OVER_LIMIT: limit reached", "DEVICE_OVER_LIMIT"},
      {404, R"({"error":{"code":"DEVICE_NOT_FOUND"}})", "DEVICE_NOT_FOUND", "DEVICE_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    Answer("/servers", c.status, c.body);
    Tokens unused;
    // The decoder fails whenever it runs, so the expected texts below also prove that Do does not
    // call it for these statuses.
    Client::Reply r = client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr,
                                 [&](std::string_view) { return base::Error::New("must not decode"); });
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Err.text(), c.text);
    const std::optional<Error> e = AsError(r.Err);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Code, c.code);
  }
  // Sends the device-limit case again to check the structured fields, which the error text does
  // not show: a limit of 2 and one active device.
  Answer("/servers", 403, cases[3].body);
  const std::optional<Error> e = AsError(client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr, nullptr).Err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->DeviceLimit, 2);
  ASSERT_EQ(e->ActiveDevices.size(), 1u);
  EXPECT_EQ(e->ActiveDevices[0].ID, "d1");
}

// Decodes into Tokens the way the endpoints do.
Decoder IntoTokens(Tokens& t) {
  // Captures t by reference, so t must outlive the request. Text that does not parse returns the
  // parser's error and leaves t untouched.
  return [&t](std::string_view body) -> base::Error {
    auto v = base::ParseJson(body);
    if (!v.ok()) return v.error();
    return FromJson(*v, t);
  };
}

// What the panel says reaches errors, logs and control answers: never a secret of the request,
// whatever the panel echoes, and never more than a few hundred bytes of it.
TEST_F(DoTest, PanelTextIsRedactedAndClipped) {
  // The two ways a request carries a secret: the token travels in the Authorization header, the
  // refresh token as a member of the JSON body. Both have to be recognised in the answer.
  const std::string token = "bearer-secret-123", refresh = "refresh-secret-456";
  const Credentials creds{token, "dev-1"};
  const base::OJson body = {{"refresh_token", refresh}};
  // 3 MiB, far above the bound checked below, so a message, device name or raw body passed on
  // unclipped is sure to fail the test.
  const std::string huge(3 << 20, 'm');
  // The last case is a 200 with broken JSON that starts with the refresh token: a parser message
  // that quotes its input would carry the secret into the error text.
  struct Case {
    std::string name, answer;
    int status;
  } cases[] = {
      {"echoed secrets", FakePanel::Envelope("BAD_" + token, "you sent " + token + " and " + refresh), 401},
      {"a huge message", FakePanel::Envelope("QUOTA_EXCEEDED", huge + token), 403},
      {"huge device names",
       FakePanel::Envelope("DEVICE_OVER_LIMIT", "full", 1, base::Json::array({{{"id", "1"}, {"name", huge}}})), 403},
      {"a huge body that is not JSON", huge, 502},
      {"an answer that does not decode", "{\"access_token\": [\"" + refresh + "\"" + huge, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("/auth/refresh", c.status, c.answer);
    Tokens t;
    Client::Reply r = client->Do(kBg, "POST", "/auth/refresh", nullptr, &creds, &body, IntoTokens(t));
    ASSERT_TRUE(r.Err);
    // Collects every string a caller could log or forward. The text alone would miss the device
    // names, which are kept in separate fields.
    std::string all = r.Err.text();
    if (auto e = AsError(r.Err)) {
      all += e->Code + e->Message;
      for (const auto& d : e->ActiveDevices) all += d.Name;
    }
    EXPECT_EQ(all.find(token), std::string::npos) << all.substr(0, 300);
    EXPECT_EQ(all.find(refresh), std::string::npos) << all.substr(0, 300);
    EXPECT_LT(all.size(), 2000u);
  }
  // Redaction replaces only the secret; the words around it survive.
  Answer("/auth/refresh", 401, FakePanel::Envelope("X", "echo " + token));
  Tokens t;
  EXPECT_EQ(client->Do(kBg, "POST", "/auth/refresh", nullptr, &creds, &body, IntoTokens(t)).Err.text(),
            "X: echo [redacted]");
}

// The panel may repeat a secret that the request at hand did not carry: one handed in by the
// service, one an earlier request carried, one an earlier answer handed out. None reaches an
// error's text; a secret holding another is replaced whole.
TEST_F(DoTest, SecretsOfOtherRequestsAndAnswersAreRedactedToo) {
  // The first of three sources: a secret that no request carries, handed over directly.
  client->RememberSecret("device-key-0123456789");
  const Credentials before{"bearer-before-42", "dev-1"};
  Answer("/servers", 200, R"({"servers":[]})");
  ASSERT_TRUE(client->Servers(kBg, before.AccessToken, before.DeviceID).ok());
  Answer("/auth/refresh", 200, R"({"access_token":"acc-new-7","refresh_token":"ref-new-7","expires_in":900})");
  // Adds three more secrets at once: ref-old-6 from the request body, and acc-new-7 and ref-new-7
  // from the answer.
  ASSERT_TRUE(client->Refresh(kBg, "ref-old-6", "dev-1").ok());

  Answer("/config", 400,
         FakePanel::Envelope("X",
                             "key device-key-0123456789, bearer bearer-before-42, refresh ref-old-6 and "
                             "ref-new-7, access acc-new-7 and acc-new-7x"));
  // acc-new-7x is not yet known as a secret, but it contains acc-new-7, so only that part is
  // replaced and the x remains.
  EXPECT_EQ(client->Config(kBg, "acc-new-7", "dev-1").error().text(),
            "X: key [redacted], bearer [redacted], refresh [redacted] and [redacted], access [redacted] and "
            "[redacted]x");
  // Now both the longer and the shorter secret are known. Replacing the shorter one first would
  // leave "[redacted]x", so the longer match has to win.
  client->RememberSecret("acc-new-7x");
  Answer("/config", 400, FakePanel::Envelope("X", "acc-new-7x"));
  EXPECT_EQ(client->Config(kBg, "other", "dev-1").error().text(), "X: [redacted]");
}

TEST_F(DoTest, DecodeRules) {
  // 5 MiB is more than kMaxAnswer, so the answer that uses it loses its closing quote and brace
  // and cannot parse.
  const std::string big(5 << 20, 'a');
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::string access;  // when ok
  };
  const std::string exact = [] {
    std::string s = R"({"access_token":"fits"})";
    // Pads a valid object with spaces to exactly kMaxAnswer bytes. White space after the value is
    // legal JSON, so an answer of just this size must still decode.
    s.resize(kMaxAnswer, ' ');
    return s;
  }();
  // Blank bodies succeed and leave the record at its defaults; unknown members are skipped, and a
  // null counts as not given. Types are strict: 600.0 is refused for an integer even though its
  // value is whole.
  const Case cases[] = {
      {"empty body", 200, "", true, ""},
      {"white space", 200, " \n\t ", true, ""},
      {"204 is not decoded", 204, "garbage", true, ""},
      {"202 is decoded", 202, R"({"access_token":"a"})", true, "a"},
      {"unknown and null members", 200, R"({"access_token":"a","refresh_token":null,"x":{"y":[]}})", true, "a"},
      {"a list", 200, "[1]", false, ""},
      {"wrong type", 200, R"({"expires_in":"600"})", false, ""},
      {"float for an integer", 200, R"({"expires_in":600.0})", false, ""},
      {"truncated", 200, R"({"access_token":"a")", false, ""},
      {"malformed", 200, "{nope}", false, ""},
      {"trailing garbage", 200, R"({"access_token":"a"} x)", false, ""},
      {"exactly the cap", 200, exact, true, "fits"},
      {"cut at the cap", 200, R"({"access_token":")" + big + R"("})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("/auth/refresh", c.status, c.body);
    Tokens t;
    // One client for all cases: the body that the test server writes after a 204 must not
    // reach the next case's answer.
    Client::Reply r = client->Do(kBg, "POST", "/auth/refresh", nullptr, nullptr, nullptr, IntoTokens(t));
    EXPECT_EQ(r.Status, c.status);
    if (c.ok) {
      EXPECT_FALSE(r.Err) << r.Err.text();
      EXPECT_EQ(t.AccessToken, c.access);
    } else {
      ASSERT_TRUE(r.Err);
      // rfind with position 0 can match only at the start, so this tests for a prefix without
      // searching the whole text.
      EXPECT_EQ(r.Err.text().rfind("unexpected answer from the panel: ", 0), 0u) << r.Err.text().substr(0, 200);
      // A decode failure is not a panel error. Callers rely on the difference: WaitLink gives up
      // on a panel error other than RATE_LIMITED but keeps polling after one like this.
      EXPECT_FALSE(AsError(r.Err));
    }
  }
  // Without a result record the answer is read and dropped.
  Answer("/auth/refresh", 200, "{nope}");
  EXPECT_FALSE(client->Do(kBg, "POST", "/auth/refresh", nullptr, nullptr, nullptr, nullptr).Err);
}

TEST(Transport, RedirectsAreNotFollowed) {
  httplib::Server server;
  // Written by the server's thread and read only after the join below. The handler matches any
  // path, so following the redirect would make it 2.
  int hits = 0;
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    hits++;
    if (req.path == "/api/v1/servers") res.set_redirect("/api/v1/elsewhere", 302);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // Bounded: the socket already listens, so a late start only delays the answer.
  for (int i = 0; i < 5000 && !server.is_running(); i++) std::this_thread::sleep_for(1ms);
  {
    // The inner scope destroys the client, and with it its kept connection, before the server is
    // told to stop.
    auto client = New(LoopbackURL(port));
    Client::Reply r = client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(r.Status, 302);
    EXPECT_FALSE(r.Err) << r.Err.text();
  }
  server.stop();
  serving.join();
  EXPECT_EQ(hits, 1);
}

// An exception thrown by a decoder must not escape from Do; it is reported like any other answer
// that fails to decode.
TEST_F(DoTest, ExceptionInDecoderBecomesAnError) {
  Answer("/servers", 200, "{}");
  Client::Reply r = client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr,
                               [](std::string_view) -> base::Error { throw std::runtime_error("boom"); });
  EXPECT_EQ(r.Err.text(), "unexpected answer from the panel: boom");
}

TEST(Transport, ConnectionRefused) {
  auto client = New(DeadURL());
  Client::Reply r = client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(r.Status, 0);
  ASSERT_TRUE(r.Err);
  // Transport errors start with the method and the quoted full URL, so a log line names the
  // request that failed. Status 0 means that no answer came.
  EXPECT_EQ(r.Err.text().rfind("GET \"" + client->Base + "/servers\": ", 0), 0u) << r.Err.text();
}

TEST(Transport, OnlyHTTPAndHTTPS) {
  for (const char* base : {"file:///etc", "ftp://127.0.0.1/api", "not a url", ""}) {
    // Built directly, since New would replace the empty base with the environment's value or the
    // default. For the first base libcurl could otherwise read a local file and return it as an
    // answer.
    Client c(base);
    Client::Reply r = c.Do(kBg, "GET", "/passwd", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(r.Status, 0) << base;
    EXPECT_TRUE(r.Err) << base;
  }
}

TEST(Transport, CancelEndsABlockedRequestAtOnce) {
  SilentListener silent;
  auto client = New(silent.URL());
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Clock::time_point cancelledAt;
  std::thread canceller([&, cancel = cancel] {
    // Gives the request time to connect and block waiting for an answer, so that the cancellation
    // hits a transfer under way.
    std::this_thread::sleep_for(50ms);
    cancelledAt = base::Clock::now();
    cancel();
  });
  Client::Reply r = client->Do(ctx, "GET", "/servers", nullptr, nullptr, nullptr, nullptr);
  const auto returnedAt = base::Clock::now();
  canceller.join();
  // Measured from the cancellation, not from the start of the request, so the 50 ms lead does not
  // count. cancelledAt needs no lock because it is read after the join.
  EXPECT_LT(returnedAt - cancelledAt, 100ms);
  RecordProperty(
      "cancel_to_return_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(returnedAt - cancelledAt).count()));
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(base::Is(r.Err, base::Canceled)) << r.Err.text();
  EXPECT_EQ(r.Err.text(), "GET \"" + client->Base + "/servers\": context canceled");

  // A context that has already ended sends nothing.
  Client::Reply again = client->Do(ctx, "GET", "/servers", nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(base::Is(again.Err, base::Canceled));
}

// A context that ends with a descriptor (the CLI's Ctrl+C) ran no callback to wake the transfer:
// the request noticed it only when its poll next woke for a timer of its own, here some 150 ms
// later and at most a second.
TEST(Transport, AReadableSourceEndsABlockedRequestAtOnce) {
  SilentListener silent;
  auto client = New(silent.URL());
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  // The context ends once the read end of the pipe has data. Nobody reads the byte, so it stays
  // readable, and both ends remain open until the request has returned and the writer is joined.
  base::Context ctx = base::WhenReadable(kBg, pipeFds[0]);
  base::Clock::time_point readableAt;
  std::thread presser([&] {
    std::this_thread::sleep_for(50ms);
    readableAt = base::Clock::now();
    EXPECT_EQ(write(pipeFds[1], "x", 1), 1);
  });
  Client::Reply r = client->Do(ctx, "GET", "/servers", nullptr, nullptr, nullptr, nullptr);
  const auto returnedAt = base::Clock::now();
  presser.join();
  close(pipeFds[0]);
  close(pipeFds[1]);
  // The bound lies below the roughly 150 ms that waiting for libcurl's own timer took, so a lost
  // wake-up fails here.
  EXPECT_LT(returnedAt - readableAt, 100ms);
  EXPECT_TRUE(base::Is(r.Err, base::Canceled)) << r.Err.text();
}

TEST(Transport, DeadlineOfTheContext) {
  SilentListener silent;
  auto client = New(silent.URL());
  // Far shorter than the client's default Timeout of 20 s, so it is the context that ends the
  // request, and the error must be DeadlineExceeded.
  auto [ctx, cancel] = base::WithTimeout(kBg, 30ms);
  Client::Reply r = client->Do(ctx, "GET", "/servers", nullptr, nullptr, nullptr, nullptr);
  cancel();
  EXPECT_TRUE(base::Is(r.Err, base::DeadlineExceeded)) << r.Err.text();
}

TEST(Transport, OverallTimeLimit) {
  SilentListener silent;
  auto client = New(silent.URL());
  client->Timeout = 50ms;
  const auto start = base::Clock::now();
  Client::Reply r = client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr, nullptr);
  const auto took = base::Clock::now() - start;
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Err.text().find("timed out"), std::string::npos) << r.Err.text();
  // The lower bound leaves 5 ms for timer rounding; the upper one is loose for slow machines but
  // still rules out the default of 20 s.
  EXPECT_GE(took, 45ms);
  EXPECT_LT(took, 2s);
}

TEST(Transport, ConnectionsAreReusedAcrossRequestsAndThreads) {
  FakePanel panel;
  panel.Update([](FakePanel::Scenario& s) { s.checkAuth = false; });
  auto client = New(panel.URL());
  EXPECT_FALSE(client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr, nullptr).Err);
  EXPECT_FALSE(client->Do(kBg, "GET", "/config", nullptr, nullptr, nullptr, nullptr).Err);
  EXPECT_EQ(panel.Connections(), 1u);
  // Idle connections belong to the client, not to the thread that opened them, so another thread
  // picks up the same one.
  std::thread other([&] { EXPECT_FALSE(client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr, nullptr).Err); });
  other.join();
  EXPECT_EQ(panel.Connections(), 1u);
  EXPECT_EQ(panel.Requests().size(), 3u);
}

// A 204 answer that carries a body leaves those bytes on the connection, where libcurl (which
// reads no body after a 204) would take them for the start of the next answer. Such a
// connection must not be reused; the body here is a whole stray answer, so a reused
// connection would also hand the next request a wrong answer.
TEST(Transport, BodyAfter204DoesNotPoisonTheNextRequest) {
  FakePanel panel;
  panel.Update([](FakePanel::Scenario& s) { s.checkAuth = false; });
  // The length of 14 matches the body exactly. Read as the next answer, this would be a valid but
  // empty server list, and the size check below would see 0 instead of 2.
  const std::string stray =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n"
      R"({"servers":[]})";
  panel.Inject({.method = "PUT", .path = "/me/preferences", .status = 204, .body = stray});
  auto client = New(panel.URL());
  const Preference pref{"", "", "auto", "srv-de-1"};
  for (int i = 0; i < 100; i++) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(client->SetPreference(kBg, "tok", "dev-1", pref));
    auto servers = client->Servers(kBg, "tok", "dev-1");
    ASSERT_TRUE(servers.ok()) << servers.error().text();
    ASSERT_EQ(servers->size(), 2u);
    EXPECT_EQ((*servers)[0].ID, "srv-de-1");
    auto config = client->Config(kBg, "tok", "dev-1");
    ASSERT_TRUE(config.ok()) << config.error().text();
    EXPECT_EQ(config->ServerID(), "srv-de-1");
  }
  // Only the connections that carried a 204 with a body were given up: each round's two
  // answers and the next round's 204 shared one connection.
  EXPECT_EQ(panel.Requests().size(), 300u);
  // The first PUT opens one connection, which is then given up. Each of the 100 rounds opens one
  // more for its two GETs, and the next PUT uses that one up: 1 + 100 = 101.
  EXPECT_EQ(panel.Connections(), 101u);
}

// Bytes that arrive on a kept-alive connection while it is idle answer no request: the next
// request must not take them for its answer, and goes out on a new connection.
TEST(Transport, StrayInputOnAnIdleConnectionIsNotTakenForTheNextAnswer) {
  OneConnectionServer server;
  auto client = New(server.URL());
  // Returns the id that names the serving connection, or else a description of what came back, so
  // a failed comparison shows the cause.
  auto servedBy = [&]() -> std::string {
    auto servers = client->Servers(kBg, "", "");
    if (!servers.ok()) return servers.error().text();
    return servers->size() == 1 ? (*servers)[0].ID : "a list of " + std::to_string(servers->size());
  };
  EXPECT_EQ(servedBy(), "conn-1");
  EXPECT_EQ(servedBy(), "conn-1");
  ASSERT_TRUE(server.Stray("HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"servers\":[]}"));
  // A stray answer taken for the real one would give "a list of 0". As the server handles one
  // connection at a time, getting conn-2 also proves that the client closed the first one.
  EXPECT_EQ(servedBy(), "conn-2");
  EXPECT_EQ(servedBy(), "conn-2");
}

// A 204 without a body is a clean end of an answer: its connection is reused.
TEST(Transport, ConnectionIsReusedAfterAnEmpty204) {
  FakePanel panel;
  panel.Update([](FakePanel::Scenario& s) { s.checkAuth = false; });
  auto client = New(panel.URL());
  // Three rounds of a PUT and a GET, six requests in all, must share one connection.
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(client->SetPreference(kBg, "tok", "dev-1", Preference{"", "", "auto", ""}));
    ASSERT_TRUE(client->Servers(kBg, "tok", "dev-1").ok());
  }
  EXPECT_EQ(panel.Connections(), 1u);
}

TEST(Transport, ConcurrentRequests) {
  FakePanel panel;
  panel.Update([](FakePanel::Scenario& s) { s.checkAuth = false; });
  auto client = New(panel.URL());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        auto servers = client->Servers(kBg, "tok", "dev-1");
        // A failed ASSERT only leaves this thread's lambda; the other threads go on, and the total
        // of 8 * 20 = 160 requests below then comes up short.
        ASSERT_TRUE(servers.ok()) << servers.error().text();
        EXPECT_EQ(servers->size(), 2u);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(panel.Requests().size(), 160u);
  EXPECT_LE(panel.Connections(), 16u);  // 8 in flight at most, each kept for reuse
}

// A small benchmark: the median time of one request to the local fake panel.
TEST(Transport, MedianRequestTime) {
  FakePanel panel;
  panel.Update([](FakePanel::Scenario& s) { s.checkAuth = false; });
  auto client = New(panel.URL());
  std::vector<double> micros;
  for (int i = 0; i < 200; i++) {
    const auto start = base::Clock::now();
    auto servers = client->Servers(kBg, "", "");
    micros.push_back(std::chrono::duration<double, std::micro>(base::Clock::now() - start).count());
    ASSERT_TRUE(servers.ok());
  }
  std::sort(micros.begin(), micros.end());
  // With 200 sorted samples this is index 100, the upper of the two middle values. The time is
  // only reported, with no limit, so a slow machine cannot fail the test.
  std::cout << "median request time to the local fake panel: " << micros[micros.size() / 2] << " us\n";
  RecordProperty("median_us", std::to_string(micros[micros.size() / 2]));
  // One connection for all requests means that only the first sample includes the cost of
  // connecting.
  EXPECT_EQ(panel.Connections(), 1u);
}

// A self-signed certificate for 127.0.0.1, made at test time.
struct SelfSigned {
  // Both pointers are owned here and freed by the destructor, so the object must not be copied.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The field counts from zero: 2 stands for X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until an hour from now, so a small clock step during the test does no
    // harm.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, and the certificate's own key signs it below: that
    // makes it self-signed. `name` points into the certificate and is not freed separately.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    // Lets the extension values be parsed without an OpenSSL configuration database.
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // For a URL with an IP address the check looks for an IP entry among the alternative names.
    // CA:TRUE lets the certificate serve as its own trust anchor once it is given as CAFile.
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // The certificate stores a copy, so the extension is freed right after; -1 appends it at the
      // end.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Has to come last: the signature covers every field set above, and a later change would
    // invalidate it.
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // Writes the certificate only, not the key, and returns the path so that the call can be
  // assigned straight to CAFile.
  std::string WritePEM(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    return path;
  }
};

TEST(Transport, SelfSignedPanelIsRefused) {
  SelfSigned cert;
  ASSERT_NE(cert.key, nullptr);
  httplib::SSLServer server(cert.cert, cert.key);
  server.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/api/v1";
  {
    auto client = New(base);
    Client::Reply r = client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr, nullptr);
    // The handshake fails before any HTTP is exchanged, hence Status 0 and an error that names the
    // certificate.
    EXPECT_EQ(r.Status, 0);
    EXPECT_NE(r.Err.text().find("certificate"), std::string::npos) << r.Err.text();
  }
  {
    // The same panel is reached when its certificate is trusted: the refusal above is the
    // certificate check, nothing else.
    auto client = New(base);
    client->CAFile = cert.WritePEM(::testing::TempDir() + "api_test_ca.pem");
    Client::Reply r = client->Do(kBg, "GET", "/servers", nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(r.Err) << r.Err.text();
    EXPECT_EQ(r.Status, 200);
    std::remove(client->CAFile.c_str());
  }
  server.stop();
  serving.join();
}

TEST(Sleep, EndsWithTheContext) {
  // A sleep that runs its full time returns no error.
  EXPECT_FALSE(Sleep(kBg, 1ms));
  auto [ctx, cancel] = base::WithCancel(kBg);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  const auto start = base::Clock::now();
  // Cancelled after about 10 ms of a 5 s sleep. The one-second limit below tells an early return
  // from one that slept to the end.
  EXPECT_TRUE(base::Is(Sleep(ctx, 5s), base::Canceled));
  EXPECT_LT(base::Clock::now() - start, 1s);
  canceller.join();
}

}  // namespace
}  // namespace marvek::api
