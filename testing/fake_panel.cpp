/*
 * Runs an HTTP server on its own thread that plays the panel's API for tests. Each request goes
 * through Handle, which records it, looks for an injected fault, and otherwise lets Route answer
 * from the scenario and the current token pair. Tests steer and inspect the same state from their
 * own thread, so mu_ guards all of it, and cv_ wakes those waiting for requests as well as delayed
 * answers. Route, NewPair, CheckToken and CheckDevice take no lock and rely on the caller holding
 * mu_. ListenSilently is separate: a bare listening socket that never answers.
 */
#include "testing/fake_panel.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "internal/base/unicode.h"

namespace marvek::testing {

namespace {

constexpr std::string_view kPrefix = "/api/v1";

// Cuts `suffix` off: "dev-1/activate" with "/activate" gives "dev-1". An empty result means that
// the suffix is absent or nothing stands before it; Route treats both as no match.
std::string DevicePath(std::string_view rest, std::string_view suffix) {
  if (rest.size() < suffix.size() || rest.substr(rest.size() - suffix.size()) != suffix) return "";
  return std::string(rest.substr(0, rest.size() - suffix.size()));
}

// "Sun, 06 Nov 1994 08:49:37 GMT" for Unix seconds `at`.
std::string HTTPDate(int64_t at) {
  const time_t t = static_cast<time_t>(at);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // Fixed English names, because strftime's would follow the process locale. tm_wday counts from
  // Sunday and tm_mon from January, both from 0, so they index the tables directly.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::optional<std::string> FakePanel::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Header names are compared without regard to case, as HTTP requires; when a name is repeated,
    // the first value wins.
    if (base::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// Binds before starting the thread, so the port is known, and a failure thrown, while there is no
// thread to join yet. The handlers capture `this` and match every path, leaving all routing to
// Handle.
FakePanel::FakePanel(const std::string& host, int port) : server_(std::make_unique<httplib::Server>()), host_(host) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  // A high request limit keeps the server from closing a busy connection, which would make the
  // client reconnect and raise the Connections count.
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);  // answers go out in several writes: no Nagle delay between them
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a second panel on a
  // port already taken would share it instead of failing.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
  } else if (server_->bind_to_port(host, port)) {
    port_ = port;
  }
  // Both ways of binding are checked here: bind_to_any_port returns a negative number on failure,
  // and a failed bind_to_port leaves port_ as it was.
  if (port_ <= 0) {
    throw std::runtime_error("fake panel: cannot listen on " + host + ":" + std::to_string(port));
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so wait for it: connections made before
  // would be served anyway (they queue in the backlog), but the destructor could not stop it.
  for (int i = 0; i < 5000 && !server_->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: stopping_ is set and announced first, so that a handler holding back a
// delayed answer wakes at once. Otherwise the join would have to wait until that delay had run
// out.
FakePanel::~FakePanel() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakePanel::URL() const {
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return "http://" + host + ":" + std::to_string(port_) + std::string(kPrefix);
}

void FakePanel::SetScenario(Scenario s) {
  std::lock_guard<std::mutex> l(mu_);
  scenario_ = std::move(s);
}

FakePanel::Scenario FakePanel::GetScenario() const {
  std::lock_guard<std::mutex> l(mu_);
  return scenario_;
}

void FakePanel::Inject(Fault f) {
  std::lock_guard<std::mutex> l(mu_);
  // Faults are searched in the order they were added, so an earlier match hides a later one until
  // it is used up.
  faults_.push_back(std::move(f));
}

void FakePanel::AnswerOnce(std::string path, int status, std::string body) {
  Fault f;
  f.path = std::move(path);
  f.status = status;
  f.body = std::move(body);
  f.times = 1;
  // Inject takes mu_ itself, so the lock must not be held here.
  Inject(std::move(f));
}

void FakePanel::ClearFaults() {
  std::lock_guard<std::mutex> l(mu_);
  faults_.clear();
}

std::pair<std::string, std::string> FakePanel::IssueTokens() {
  std::lock_guard<std::mutex> l(mu_);
  NewPair();
  return {access_, refresh_};
}

std::string FakePanel::AccessToken() const {
  std::lock_guard<std::mutex> l(mu_);
  return access_;
}

std::string FakePanel::RefreshToken() const {
  std::lock_guard<std::mutex> l(mu_);
  return refresh_;
}

void FakePanel::ExpireAccessToken() {
  std::lock_guard<std::mutex> l(mu_);
  // Lasts until NewPair issues the next pair; the refresh token keeps working meanwhile.
  accessExpired_ = true;
}

void FakePanel::RevokeDevice() {
  std::lock_guard<std::mutex> l(mu_);
  // Nothing here resets this, so CheckDevice refuses from now on, even when the scenario's
  // checkAuth is off.
  revoked_ = true;
}

int FakePanel::Polls() const {
  std::lock_guard<std::mutex> l(mu_);
  return polls_;
}

std::vector<std::string> FakePanel::Secrets() const {
  // Holds poll tokens as well as both tokens of every pair; replaced and logged-out ones stay in
  // the list.
  std::lock_guard<std::mutex> l(mu_);
  return issued_;
}

bool FakePanel::DeviceRemoved() const {
  std::lock_guard<std::mutex> l(mu_);
  return removed_;
}

std::vector<FakePanel::Request> FakePanel::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<FakePanel::Request> FakePanel::Requests(std::string_view path) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Request> out;
  for (const Request& r : requests_) {
    // Recorded paths have lost the "/api/v1" prefix and the query, so ask for "/servers", not the
    // full target.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakePanel::ClearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

// Counts requests received, not answered: a delayed answer may still be pending when this returns
// true. An empty path counts every request. Those dropped by ClearRequests, or arriving while
// recordRequests is off, do not count.
bool FakePanel::WaitForRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    if (path.empty()) return requests_.size() >= n;
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Request& r) { return r.path == path; })) >= n;
  });
}

size_t FakePanel::Connections() const {
  std::lock_guard<std::mutex> l(mu_);
  // Counts distinct client ports, so requests sharing a kept-alive connection count once.
  // ClearRequests does not reset it.
  return ports_.size();
}

std::string FakePanel::Envelope(std::string_view code, std::string_view message, int deviceLimit,
                                const base::Json& activeDevices) {
  base::Json j = {{"error", {{"code", code}, {"message", message}}}};
  // The optional fields sit beside "error", not inside it. A limit of 0 or a null list is left
  // out, while an empty array is still written.
  if (deviceLimit != 0) j["device_limit"] = deviceLimit;
  if (!activeDevices.is_null()) j["active_devices"] = activeDevices;
  return base::Dump(j);
}

base::Json FakePanel::DefaultServers() {
  return base::Json::parse(R"([
    {"id":"srv-de-1","name":"Frankfurt 1","country":"DE","city":"Frankfurt","region":"eu","status":"online",
     "load":"12","protocols":["vless-reality","hysteria2"]},
    {"id":"srv-nl-1","name":"Amsterdam 1","country":"NL","city":"Amsterdam","region":"eu","status":"online",
     "load":"40","protocols":["vless-reality"]}
  ])");
}

base::Json FakePanel::DefaultConfig() {
  return base::Json::parse(R"({
    "revision": 7,
    "generated_at": "2024-05-01T10:00:00Z",
    "expires_at": "2024-05-02T10:00:00Z",
    "offline_grace_until": "2024-05-03T10:00:00Z",
    "server": {"id":"srv-de-1","name":"Frankfurt 1","country":"DE"},
    "profile": {"format":"sing-box","payload":{"outbounds":[]}},
    "candidates": [
      {"server":{"id":"srv-de-1"},"protocol":"vless-reality","profile":{"format":"sing-box","payload":
        {"outbounds":[{"type":"vless","tag":"proxy","server":"198.51.100.10","server_port":443,
          "uuid":"6f1c2a4e-1111-4222-8333-944455556666","flow":"xtls-rprx-vision",
          "tls":{"enabled":true,"server_name":"www.example.com",
                 "utls":{"enabled":true,"fingerprint":"chrome"},
                 "reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"0123abcd"}}}]}}},
      {"server":{"id":"srv-de-1"},"protocol":"hysteria2","profile":{"format":"sing-box","payload":
        {"outbounds":[{"type":"hysteria2","tag":"hy2","server":"198.51.100.10","server_port":8443,
          "password":"hy2-secret","up_mbps":100,"down_mbps":100,
          "tls":{"enabled":true,"server_name":"hy.example.com","alpn":["h3"]}}]}}}
    ],
    "fallback_used": false
  })");
}

// Replaces the current pair and returns the fields of a token answer; mu_ must be held. The first
// call gives access-1 and refresh-1; the second marks refresh-1 as spent and gives access-2 and
// refresh-2. The old access token stops working at once, since CheckToken compares with the
// current one only.
base::Json FakePanel::NewPair() {
  if (!refresh_.empty()) spentRefresh_.insert(refresh_);
  serial_++;
  access_ = "access-" + std::to_string(serial_);
  refresh_ = "refresh-" + std::to_string(serial_);
  issued_.push_back(access_);
  issued_.push_back(refresh_);
  accessExpired_ = false;
  return {{"access_token", access_},
          {"refresh_token", refresh_},
          {"token_type", "Bearer"},
          {"expires_in", scenario_.tokenExpiresIn}};
}

std::optional<FakePanel::Answer> FakePanel::CheckToken(const Request& r) {
  if (!scenario_.checkAuth) return std::nullopt;
  const std::optional<std::string> auth = r.Header("Authorization");
  // The empty check matters after a logout: without it, a bare "Bearer " would equal the expected
  // value. A wrong token is reported as invalid even when the current one has expired.
  if (access_.empty() || !auth || *auth != "Bearer " + access_) {
    return Answer{401, Envelope("AUTH_INVALID_CREDENTIALS", "invalid credentials")};
  }
  if (accessExpired_) return Answer{401, Envelope("AUTH_TOKEN_EXPIRED", "access token expired")};
  return std::nullopt;
}

std::optional<FakePanel::Answer> FakePanel::CheckDevice(const Request& r) {
  // Tested before checkAuth, so a scenario that skips authentication can still show a revoked
  // device.
  if (revoked_) return Answer{403, Envelope("DEVICE_REVOKED", "this device was removed from the account")};
  if (!scenario_.checkAuth) return std::nullopt;
  if (r.Header("X-Device-ID").value_or("") != scenario_.deviceID) {
    return Answer{401, Envelope("DEVICE_TOKEN_MISMATCH", "the token belongs to another device")};
  }
  return std::nullopt;
}

// Answers one request and updates the panel's state. Handle holds mu_ throughout, so calling a
// public method that locks it would deadlock. A request matching no branch falls through to the
// final 404.
FakePanel::Answer FakePanel::Route(const Request& r) {
  const std::string& method = r.method;
  const std::string& path = r.path;
  auto parsed = base::ParseJson(r.body);
  // A malformed or non-object body becomes an empty object, so text() yields "" for its fields as
  // it does for missing or non-string ones. Only the preferences route rejects such a body
  // outright.
  const base::Json body = parsed.ok() && parsed->is_object() ? *parsed : base::Json::object();
  auto text = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const Scenario& s = scenario_;

  if (method == "POST" && path == "/auth/link/start") {
    issued_.push_back(s.pollToken);
    // Only the count for this sign-in starts again; polls_ runs on over the panel's whole life.
    linkPolls_ = 0;
    return {200, base::Dump(base::Json{{"code", s.linkCode},
                                       {"url", s.linkURL},
                                       {"poll_token", s.pollToken},
                                       {"expires_in", s.linkExpiresIn},
                                       {"interval", s.linkInterval}})};
  }
  if (method == "POST" && path == "/auth/link/poll") {
    if (text("poll_token") != s.pollToken) return {404, Envelope("LINK_NOT_FOUND", "unknown sign-in code")};
    polls_++;
    linkPolls_++;
    // The counters already include this poll: with pendingPolls at 2, polls 1 and 2 are pending
    // and the third gets the outcome. Without pendingPerSignIn, a second sign-in continues the old
    // count and is decided at its first poll.
    if ((s.pendingPerSignIn ? linkPolls_ : polls_) <= s.pendingPolls || s.linkOutcome == LinkOutcome::kPending) {
      return {202, R"({"status":"pending"})"};
    }
    switch (s.linkOutcome) {
      case LinkOutcome::kDeny:
        return {403, Envelope("LINK_DENIED", "the sign-in was denied")};
      case LinkOutcome::kExpire:
        return {410, Envelope("LINK_EXPIRED", "the sign-in code has expired")};
      default: {
        base::Json pair = NewPair();
        pair["status"] = "approved";
        return {200, base::Dump(pair)};
      }
    }
  }
  if (method == "POST" && path == "/auth/refresh") {
    // Only the device is checked, not the access token, since refreshing must work after that has
    // expired.
    if (auto a = CheckDevice(r)) return *a;
    const std::string token = text("refresh_token");
    // After a logout refresh_ is empty, so the empty test stops a request without a token from
    // matching it.
    if (!token.empty() && token == refresh_) return {200, base::Dump(NewPair())};
    if (spentRefresh_.count(token) != 0) return {401, Envelope("AUTH_REFRESH_REUSED", "refresh token already used")};
    return {401, Envelope("AUTH_INVALID_CREDENTIALS", "invalid credentials")};
  }
  if (method == "POST" && path == "/auth/logout") {
    const std::string token = text("refresh_token");
    if (!token.empty() && token == refresh_) {
      spentRefresh_.insert(refresh_);
      access_.clear();
      refresh_.clear();
    }
    // The answer is the same whether or not the token matched; only a match ends the pair.
    return {204, ""};
  }
  if (method == "POST" && path == "/devices/register") {
    // CheckDevice is left out because this answer is what gives the client its device id.
    if (auto a = CheckToken(r)) return *a;
    removed_ = false;
    return {200, base::Dump(base::Json{{"id", s.deviceID}, {"name", text("name")}})};
  }
  if (method == "GET" && path == "/servers") {
    if (auto a = CheckToken(r)) return *a;
    if (auto a = CheckDevice(r)) return *a;
    return {200, base::Dump(base::Json{{"servers", s.servers}})};
  }
  if (method == "GET" && path == "/config") {
    if (auto a = CheckToken(r)) return *a;
    if (auto a = CheckDevice(r)) return *a;
    // configFor receives the node last stored through /me/preferences. It runs under mu_, so it
    // must not call the panel's locking methods.
    return {200, base::Dump(s.configFor ? s.configFor(preferredNode_) : s.config)};
  }
  if (method == "PUT" && path == "/me/preferences") {
    if (auto a = CheckToken(r)) return *a;
    if (auto a = CheckDevice(r)) return *a;
    if (!parsed.ok() || !parsed->is_object()) return {400, Envelope("VALIDATION_FAILED", "invalid body")};
    preferredNode_ = text("preferred_node_id");
    return {204, ""};
  }
  if (path.rfind("/devices/", 0) == 0) {
    const std::string rest = path.substr(std::string_view("/devices/").size());
    const std::string activateID = DevicePath(rest, "/activate");
    const bool activate = method == "POST" && !activateID.empty();
    // A slash in the rest means a deeper path, which is not a device to delete.
    const bool remove = method == "DELETE" && rest.find('/') == std::string::npos;
    if (activate || remove) {
      if (auto a = CheckToken(r)) return *a;
      if (auto a = CheckDevice(r)) return *a;
      // Decoded only after the path was split, so an escaped slash stays part of the id: "dev%2F1"
      // becomes "dev/1". The false leaves "+" as it is.
      const std::string id = httplib::detail::decode_url(activate ? activateID : rest, false);
      if (s.checkAuth && id != s.deviceID) return {404, Envelope("DEVICE_NOT_FOUND", "no such device")};
      if (remove) {
        // Only noted for DeviceRemoved; the tokens stay valid until something else ends them.
        removed_ = true;
        return {204, ""};
      }
      return {200, base::Dump(base::Json{{"data", {{"device_id", id}, {"suspended", s.suspended}}}})};
    }
  }
  return {404, Envelope("NOT_FOUND", "no such endpoint")};
}

// Turns the library's request into a Request, decides the answer under mu_, then waits out a
// fault's delay and replies from local copies.
void FakePanel::Handle(const httplib::Request& req, httplib::Response& res) {
  Request r;
  r.method = req.method;
  r.target = req.target;
  const size_t q = req.target.find('?');
  std::string path = req.target.substr(0, q);
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  const bool underBase = path.rfind(std::string(kPrefix), 0) == 0;
  // A path outside the prefix is kept whole. It is still recorded and can match a fault before the
  // 404 below applies.
  r.path = underBase ? path.substr(kPrefix.size()) : path;
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = req.body;
  r.remotePort = req.remote_port;

  Answer answer;
  std::chrono::milliseconds delay{0};
  std::optional<int64_t> date;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (scenario_.sendDate) {
      date = scenario_.dateAt
                 ? *scenario_.dateAt
                 : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count();
    }
    if (scenario_.recordRequests) {
      requests_.push_back(r);
      ports_.insert(r.remotePort);
    }
    auto fault = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) {
      return f.times != 0 && (f.method.empty() || f.method == r.method) && f.path == r.path;
    });
    if (fault != faults_.end()) {
      // A negative count never runs out. A fault with 1 drops to 0 here and is skipped from then
      // on, though it stays in the list.
      if (fault->times > 0) fault->times--;
      // A fault replaces Route entirely, so the panel's state stays put: a faulted refresh, for
      // instance, does not spend the token.
      answer = {fault->status, fault->body};
      if (fault->echo) {
        answer.body = Envelope("ECHO", "refused: Authorization=" + r.Header("Authorization").value_or("") +
                                           " X-Device-ID=" + r.Header("X-Device-ID").value_or("") + " body=" + r.body);
      }
      delay = fault->delay;
    } else if (!underBase) {
      answer = {404, Envelope("NOT_FOUND", "no such endpoint")};
    } else {
      try {
        answer = Route(r);
      } catch (const std::exception& e) {
        answer = {500, Envelope("INTERNAL", e.what())};
      }
    }
  }
  // Comes before the delay, so WaitForRequests sees the request while its answer is still held
  // back.
  cv_.notify_all();
  if (delay.count() > 0) {
    std::unique_lock<std::mutex> l(mu_);
    // Waiting releases mu_, so other requests go on being served. Their notifications do not
    // shorten the delay; only stopping_ does.
    cv_.wait_for(l, delay, [&] { return stopping_; });
  }
  res.status = answer.status;
  if (date) res.set_header("Date", HTTPDate(*date));
  if (!answer.body.empty()) res.set_content(answer.body, "application/json");
}

// Nothing accepts on this socket, yet the kernel completes connections into its backlog, so a
// client connects, sends its request and waits for an answer that does not come.
SilentPanel ListenSilently() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left at 0, so bind picks a free one and getsockname must run after it to learn
  // which. Any failure returns an empty result.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return {};
  return {std::move(fd), "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v1"};
}

}  // namespace marvek::testing
