// The panel API client: the request operation Do (HTTPS+JSON, the panel's error model) and
// one operation per panel endpoint, with the answer checks and the sign-in poll loop
// WaitLink. The service makes one Client with New and shares it between all its tasks: a
// Client keeps no state between calls but the secrets it keeps out of panel text
// (RememberSecret), and its transport reuses connections across requests and threads.
// Thread-safe for concurrent calls; the public fields are settings, set right after New and
// never changed once the Client is in use.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/types.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace marvek::api {

class Transport;

// The panel's base URL when neither the argument of New nor MARVEK_API_BASE gives one.
inline constexpr std::string_view defaultAPIBase = "https://api.marvek.net/api/v1";
// The answer body is read up to this many bytes (4 MiB); the rest is ignored.
inline constexpr size_t kMaxAnswer = 4 << 20;
// The overall limit of one request made by a Client from New.
inline constexpr std::chrono::milliseconds kRequestTimeout{20000};

// A cancellable wait: none when the whole duration passed, the context's error when it ended
// first. The default waiting function of WaitLink and of the service's settings.
using SleepFunc = std::function<base::Error(const base::Context&, base::Clock::duration)>;
base::Error Sleep(const base::Context& ctx, base::Clock::duration d);

// Query parameters: name -> values, sent form-encoded with the names in byte order.
using Query = std::map<std::string, std::vector<std::string>>;
// Credentials of a request; each header is sent only when its value is not empty.
struct Credentials {
  std::string AccessToken;  // "Authorization: Bearer <token>"
  std::string DeviceID;     // "X-Device-ID: <id>"
};
// Decodes a success answer's body into a result record; its error becomes
// "unexpected answer from the panel: <error>".
using Decoder = std::function<base::Error(std::string_view body)>;

// The outcome of one sign-in poll.
struct PollResult {
  bool Approved = false;
  Tokens tokens;  // set when Approved
};

class Client {
 public:
  // Use New, which picks the base URL and sets the request limit.
  explicit Client(std::string base);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Settings (constant once the Client is in use).
  std::string Base;                                   // without a trailing "/"
  std::string UserAgent;                              // when not empty, replaces "marvekd/<version> (linux/<arch>)"
  std::chrono::milliseconds Timeout{0};               // overall limit per request; 0: none
  std::string CAFile;                                 // trust only this CA bundle (tests); empty: the platform's store
  std::function<base::Time()> Now = base::Time::Now;  // WaitLink's deadline clock: the system clock

  // The result of Do: the HTTP status (0 when no answer arrived), the error, and the answer's
  // Date header as sent (empty when there was none; see ParseHTTPDate).
  struct Reply {
    int Status = 0;
    base::Error Err;
    std::string Date;
  };

  // Sends one request to Base + path. `query`, `creds` and `body` may be null (absent);
  // `result`, when set, decodes a success answer whose body is not blank and whose status
  // is not 204. A status of 400 or more gives the panel Error of ParseError; every other
  // status is success.
  Reply Do(const base::Context& ctx, std::string_view method, std::string_view path, const Query* query,
           const Credentials* creds, const base::OJson* body, const Decoder& result) const;

  // Keeps `secret` out of every panel text (errors, and so log records and control answers)
  // from now on, besides the secrets of the request at hand: the panel may repeat a token or the
  // device key that it had from another request. The service hands in what its state file
  // holds; the Client itself remembers every secret a request carries and every token an answer
  // hands out. The 32 most recent distinct secrets are kept; an empty text is ignored.
  void RememberSecret(std::string_view secret) const;
  // The routing mark (SO_MARK) of the sockets of every request from now on; 0: none. The kill
  // switch lets out what carries its mark.
  void SetMark(uint32_t mark) const { mark_.store(mark); }

  // POST /auth/link/start. Fails with "the panel answered without a sign-in code" when the
  // code or the poll token is empty.
  base::Result<api::LinkStart> LinkStart(const base::Context& ctx, std::string_view deviceName) const;
  // POST /auth/link/poll. Status 202 is pending whatever the body holds; any other success
  // is approved when it carries an access token.
  base::Result<PollResult> LinkPoll(const base::Context& ctx, std::string_view pollToken) const;
  // Polls until approval, a panel error other than RATE_LIMITED, the deadline (the code's
  // lifetime plus 5 minutes: then the local LINK_EXPIRED error) or the end of ctx. Waits
  // "interval" seconds between polls (3 s when below 1) with `wait` (Sleep when empty).
  base::Result<Tokens> WaitLink(const base::Context& ctx, const SleepFunc& wait, const api::LinkStart& ls) const;
  // POST /devices/register. Fails with "the panel registered the device without an id".
  base::Result<Device> RegisterDevice(const base::Context& ctx, std::string_view token, const Registration& reg) const;
  // POST /auth/refresh. Fails with "the panel answered the refresh without tokens" unless
  // both tokens are present.
  base::Result<Tokens> Refresh(const base::Context& ctx, std::string_view refreshToken,
                               std::string_view deviceID) const;
  // GET /servers.
  base::Result<std::vector<Server>> Servers(const base::Context& ctx, std::string_view token,
                                            std::string_view deviceID) const;
  // GET /config?protocol=auto.
  base::Result<api::Config> Config(const base::Context& ctx, std::string_view token, std::string_view deviceID) const;
  // PUT /me/preferences.
  base::Error SetPreference(const base::Context& ctx, std::string_view token, std::string_view deviceID,
                            const Preference& pref) const;
  // POST /devices/<id>/activate, the id escaped as one path segment.
  base::Result<ActivateResult> Activate(const base::Context& ctx, std::string_view token,
                                        std::string_view deviceID) const;
  // DELETE /devices/<id>, the id escaped as one path segment.
  base::Error RemoveDevice(const base::Context& ctx, std::string_view token, std::string_view deviceID) const;
  // POST /auth/logout.
  base::Error Logout(const base::Context& ctx, std::string_view refreshToken) const;

 private:
  // Remembers the request's own secrets, then returns every remembered one (so theirs too),
  // longest first.
  std::vector<std::string> secretsOf(const Credentials* creds, const base::OJson* body) const EXCLUDES(secretsMu_);
  void rememberLocked(std::string_view secret) const REQUIRES(secretsMu_);

  std::unique_ptr<Transport> transport_;
  mutable std::atomic<uint32_t> mark_{0};
  mutable base::Mutex secretsMu_;
  mutable std::deque<std::string> remembered_ GUARDED_BY(secretsMu_);  // oldest first
};

// A Client for `base`, else MARVEK_API_BASE, else defaultAPIBase (the first that is not
// empty), with every trailing "/" removed and the 20 s request limit.
std::unique_ptr<Client> New(std::string_view base);

// The default User-Agent: "marvekd/<version> (linux/<arch>)".
std::string DefaultUserAgent();
// Form encoding of a query (application/x-www-form-urlencoded), names in byte order.
std::string EncodeQuery(const Query& q);
// One URL path segment: letters, digits and -._~$&+:=@ stay; every other byte is %XX.
std::string PathEscape(std::string_view segment);

}  // namespace marvek::api
