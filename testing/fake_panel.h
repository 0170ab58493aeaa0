// A fake panel for tests: an HTTP server on 127.0.0.1 at a random port (or an address and
// port of the caller's choice, for the panel simulator) that answers every
// panel endpoint in the panel's shapes from a scenario the test sets, and records every
// request (method, raw path, raw query, headers, body, client port) for assertions.
//
// Endpoints (below URL(), which ends in "/api/v1"):
//   POST /auth/link/start         {"code","url","poll_token","expires_in","interval"}
//   POST /auth/link/poll          202 {"status":"pending"} for `pendingPolls` polls, then the
//                                 `linkOutcome`; a wrong poll token: 404 LINK_NOT_FOUND
//                                 (polls counted from the first, or with `pendingPerSignIn`
//                                 from the last link start)
//   POST /devices/register        {"id": deviceID, "name": the name sent}       (token)
//   POST /auth/refresh            a new token pair                             (device id)
//   GET  /servers                 {"servers": servers}                         (token, device id)
//   GET  /config                  config, or configFor(the last preferred node) (token, device id)
//   PUT  /me/preferences          204; remembers "preferred_node_id"            (token, device id)
//   POST /devices/<id>/activate   {"data":{"device_id":<id>,"suspended":...}}  (token, device id)
//   DELETE /devices/<id>          204                                          (token, device id)
//   POST /auth/logout             204; the refresh token sent stops working
// Token pairs are "access-N"/"refresh-N", N counting up from 1 with every pair issued (an
// approved poll, a refresh, IssueTokens). With `checkAuth` (the default) the panel checks
// credentials like the real one: a wrong bearer token gets 401 AUTH_INVALID_CREDENTIALS, the
// current one after ExpireAccessToken() 401 AUTH_TOKEN_EXPIRED, a wrong X-Device-ID 401
// DEVICE_TOKEN_MISMATCH, any device call after RevokeDevice() 403 DEVICE_REVOKED; a refresh
// token already exchanged gets 401 AUTH_REFRESH_REUSED. Faults (Inject) replace the answer
// of any endpoint with a status and body of the test's choice (or one that echoes the
// request's credentials), optionally after a delay.
//
// The server runs on threads of its own from construction until the destructor, which stops
// and joins them; destroy the clients first, or an idle kept-alive connection delays the
// stop by up to a second. Thread-safe: the scenario may be changed, faults injected and
// records read while requests are being served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace marvek::testing {

class FakePanel {
 public:
  // What the sign-in poll answers once the pending polls are used up.
  enum class LinkOutcome {
    kApprove,  // 200 {"status":"approved", a fresh token pair}
    kDeny,     // 403 LINK_DENIED
    kExpire,   // 410 LINK_EXPIRED
    kPending,  // 202 for ever
  };

  struct Scenario {
    // The answer of /auth/link/start.
    std::string linkCode = "WXYZ-2345";
    std::string linkURL = "https://my.marvek.net/link?code=WXYZ-2345";
    std::string pollToken = "poll-token-1";
    int64_t linkExpiresIn = 600;
    int linkInterval = 2;
    // /auth/link/poll: this many pending (202) answers, then linkOutcome.
    int pendingPolls = 0;
    // Count those polls from the latest /auth/link/start instead of from the first poll, so
    // every sign-in waits as long.
    bool pendingPerSignIn = false;
    LinkOutcome linkOutcome = LinkOutcome::kApprove;
    // "expires_in" of every token pair.
    int64_t tokenExpiresIn = 900;
    // The panel's id of the device: the answer of /devices/register, and the only id that
    // the device endpoints accept.
    std::string deviceID = "dev-1";
    // Check credentials on the authenticated endpoints (see above).
    bool checkAuth = true;
    // {"servers": servers}: a JSON array of server objects.
    base::Json servers = DefaultServers();
    // The answer of /config, sent as it is; when configFor is set, its answer for the
    // "preferred_node_id" of the last /me/preferences ("" when none was named) instead.
    base::Json config = DefaultConfig();
    std::function<base::Json(const std::string& preferredNode)> configFor;
    // Keep every request for Requests() and WaitForRequests(). Off (for the long-running
    // simulator), no request is kept and those two see none; the counters still count.
    bool recordRequests = true;
    // "suspended" of the activation answer: a JSON array of device objects.
    base::Json suspended = base::Json::array();
    // Every answer carries a Date header: this instant (Unix seconds) when set, else the
    // real time; none without sendDate.
    bool sendDate = true;
    std::optional<int64_t> dateAt;
  };

  // Replaces the answer of matching requests.
  struct Fault {
    std::string method;  // "" matches every method
    std::string path;    // below the API base, raw, without the query: "/auth/link/poll"
    int status = 500;
    std::string body;                    // the whole answer body (sent as application/json when not empty)
    int times = -1;                      // how many answers it replaces; -1: every one
    std::chrono::milliseconds delay{0};  // wait before answering (cut short when the panel stops)
    // The body is instead an error (code "ECHO") whose message repeats what the request carried:
    // its Authorization and X-Device-ID headers and its body, as a careless panel might.
    bool echo = false;
  };

  // One request as it arrived.
  struct Request {
    std::string method;
    std::string path;    // raw (still escaped), below the API base: "/devices/a%2Fb/activate"
    std::string query;   // raw, without "?"; empty when there was none
    std::string target;  // the raw request target: "/api/v1/config?protocol=auto"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remotePort = 0;  // the client's port: one value per TCP connection

    // The value of a header (names compared case-insensitively), or nullopt.
    std::optional<std::string> Header(std::string_view name) const;
  };

  FakePanel() : FakePanel("127.0.0.1", 0) {}
  // Listens on host:port (port 0: a free one); throws std::runtime_error when it cannot.
  FakePanel(const std::string& host, int port);
  ~FakePanel();
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  // "http://127.0.0.1:<port>/api/v1": the base URL to give the client.
  std::string URL() const;
  int Port() const { return port_; }

  // The scenario: replace it whole, or change it in place under the panel's lock.
  void SetScenario(Scenario s);
  template <class F>
  void Update(F&& change) {
    std::lock_guard<std::mutex> l(mu_);
    change(scenario_);
  }
  Scenario GetScenario() const;

  void Inject(Fault f);
  // Answers the next request to `path` (any method) with this status and body.
  void AnswerOnce(std::string path, int status, std::string body);
  void ClearFaults();

  // Issues a fresh token pair, as an approval would: {access token, refresh token}.
  std::pair<std::string, std::string> IssueTokens();
  // The current pair; empty after a logout.
  std::string AccessToken() const;
  std::string RefreshToken() const;
  // From now on the current access token is refused with AUTH_TOKEN_EXPIRED until the
  // next refresh.
  void ExpireAccessToken();
  // From now on every device call, refresh included, gets 403 DEVICE_REVOKED.
  void RevokeDevice();

  // Every secret the panel has handed out so far: each access and refresh token and the poll
  // token of each sign-in start, in the order issued.
  std::vector<std::string> Secrets() const;

  // Counters of what happened.
  int Polls() const;
  bool DeviceRemoved() const;

  std::vector<Request> Requests() const;
  // The requests to one path (raw, below the API base).
  std::vector<Request> Requests(std::string_view path) const;
  void ClearRequests();
  // Waits until at least n requests to `path` arrived ("" counts all); false on time-out.
  bool WaitForRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout) const;
  // Number of distinct TCP connections requests arrived on so far.
  size_t Connections() const;

  // A panel error body: {"error":{"code","message"}} plus the top-level "device_limit"
  // (when not 0) and "active_devices" (when not null).
  static std::string Envelope(std::string_view code, std::string_view message, int deviceLimit = 0,
                              const base::Json& activeDevices = nullptr);
  // Two online servers (DE and NL) with all eight members.
  static base::Json DefaultServers();
  // A configuration for the first default server with a vless-reality and a hysteria2
  // candidate.
  static base::Json DefaultConfig();

 private:
  struct Answer {
    int status = 200;
    std::string body;
  };

  void Handle(const httplib::Request& req, httplib::Response& res);
  Answer Route(const Request& r);                       // requires mu_
  std::optional<Answer> CheckToken(const Request& r);   // requires mu_
  std::optional<Answer> CheckDevice(const Request& r);  // requires mu_
  base::Json NewPair();                                 // requires mu_

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // requests arriving, stopping
  bool stopping_ = false;
  Scenario scenario_;
  std::vector<Fault> faults_;
  std::vector<Request> requests_;
  std::set<int> ports_;
  int polls_ = 0;
  int linkPolls_ = 0;  // since the latest link start
  std::string preferredNode_;
  int serial_ = 0;
  std::string access_;
  std::string refresh_;
  std::vector<std::string> issued_;  // see Secrets()
  std::set<std::string> spentRefresh_;
  bool accessExpired_ = false;
  bool revoked_ = false;
  bool removed_ = false;
};

// A TCP listener on the loopback whose connections the kernel accepts and nobody reads or
// answers: a panel that hangs. `url` is its API base; both are empty when it cannot be made.
struct SilentPanel {
  base::UniqueFd fd;
  std::string url;
};
SilentPanel ListenSilently();

}  // namespace marvek::testing
