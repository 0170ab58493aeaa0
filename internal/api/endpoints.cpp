// The panel endpoints: one operation of Client each, and the sign-in poll loop.
#include <algorithm>
#include <chrono>

#include "internal/api/answers.h"
#include "internal/api/client.h"

namespace marvek::api {

namespace {

using base::Json;

// Decodes the answer into one record with its FromJson.
template <class T>
Decoder Into(T& out) {
  // Captures `out` by reference: it must live until Do returns, and callers look at it only after
  // checking r.Err.
  return [&out](std::string_view body) -> base::Error {
    auto v = base::ParseJson(body);
    if (!v.ok()) return v.error();
    return FromJson(*v, out);
  };
}

// Builds a body with a single member. Key and value are copied, so the views need not outlive the
// call.
base::OJson Object(std::string_view key, std::string_view value) {
  base::OJson j = base::OJson::object();
  j[std::string(key)] = std::string(value);
  return j;
}

// The longest sign-in code or approval link accepted from the panel.
constexpr size_t kMaxLinkText = 8192;

}  // namespace

// Goes out without credentials, since sign-in is what yields them. Code and poll token are
// required; a missing link is not an error.
base::Result<api::LinkStart> Client::LinkStart(const base::Context& ctx, std::string_view deviceName) const {
  base::OJson body = base::OJson::object();
  body["platform"] = "linux";
  body["device_name"] = std::string(deviceName);
  api::LinkStart out;
  Reply r = Do(ctx, "POST", "/auth/link/start", nullptr, nullptr, &body, Into(out));
  if (r.Err) return r.Err;
  if (out.Code.empty() || out.PollToken.empty()) return base::Error::New("the panel answered without a sign-in code");
  // Done before the length check, so the token is already redacted from error texts even if this
  // answer is refused.
  RememberSecret(out.PollToken);
  // Shown to the user and sent in a control answer: a code or link of this size is no answer.
  if (out.Code.size() > kMaxLinkText || out.URL.size() > kMaxLinkText) {
    return base::Error::New("the panel answered with a sign-in code or link too long to show");
  }
  return out;
}

base::Result<PollResult> Client::LinkPoll(const base::Context& ctx, std::string_view pollToken) const {
  const base::OJson body = Object("poll_token", pollToken);
  PollAnswer answer;
  Reply r = Do(ctx, "POST", "/auth/link/poll", nullptr, nullptr, &body, Into(answer));
  if (r.Err) return r.Err;
  PollResult out;
  if (r.Status == 202) return out;  // pending, whatever the body holds
  // A success other than 202 that holds no access token also counts as pending, not as an error.
  if (!answer.tokens.AccessToken.empty()) {
    // Must precede the move below, which may leave these strings empty.
    RememberSecret(answer.tokens.AccessToken);
    RememberSecret(answer.tokens.RefreshToken);
    out.Approved = true;
    out.tokens = std::move(answer.tokens);
  }
  return out;
}

// Polls at once and then after each pause, until approval, a refusal by the panel, the deadline or
// the end of the context. An empty `wait` selects the ordinary Sleep.
base::Result<Tokens> Client::WaitLink(const base::Context& ctx, const SleepFunc& wait, const api::LinkStart& ls) const {
  const SleepFunc sleep = wait ? wait : SleepFunc(Sleep);
  // The five extra minutes keep polling past the panel's own limit: with ExpiresIn 600, this gives
  // up after 15 minutes.
  const base::Time deadline = Now().Add(base::ClampedSeconds(ls.ExpiresIn) + std::chrono::minutes(5));
  // Zero or a negative interval becomes 3 s; otherwise the loop would poll without a pause.
  const base::Clock::duration interval = ls.Interval < 1 ? std::chrono::seconds(3) : std::chrono::seconds(ls.Interval);
  for (;;) {
    base::Result<PollResult> poll = LinkPoll(ctx, ls.PollToken);
    // Checked before the outcome: an approval arriving with a cancellation is dropped.
    if (base::Error err = ctx.Err()) return err;
    if (poll.ok()) {
      if (poll->Approved) return std::move(poll->tokens);
    } else if (base::As<Error>(poll.error()) != nullptr && !HasCode(poll.error(), "RATE_LIMITED")) {
      // A refusal by the panel is final. Transport failures, answers that do not decode and
      // RATE_LIMITED fall through to another try.
      return poll.error();
    }
    // Comes after the poll, so an approval in the last round still counts.
    if (Now() > deadline) {
      // Shaped like an error from the panel, so callers can test for the code in the same way.
      Error expired;
      expired.Code = "LINK_EXPIRED";
      expired.Message = "the sign-in code has expired";
      return expired.ToError();
    }
    if (base::Error err = sleep(ctx, interval)) return err;
  }
}

base::Result<Device> Client::RegisterDevice(const base::Context& ctx, std::string_view token,
                                            const Registration& reg) const {
  // No device id is sent: the panel hands it out in this answer.
  const Credentials creds{std::string(token), ""};
  const base::OJson body = ToJson(reg);
  RegistrationAnswer answer;
  Reply r = Do(ctx, "POST", "/devices/register", nullptr, &creds, &body, Into(answer));
  if (r.Err) return r.Err;
  Device out = answer.top;
  // The record may sit at the top level or under a data member; the top level wins if both have an
  // id.
  if (out.ID.empty() && answer.hasData) out = answer.data;
  if (out.ID.empty()) return base::Error::New("the panel registered the device without an id");
  return out;
}

base::Result<Tokens> Client::Refresh(const base::Context& ctx, std::string_view refreshToken,
                                     std::string_view deviceID) const {
  // Sends no access token, because the refresh token in the body is what authorises the call.
  const Credentials creds{"", std::string(deviceID)};
  const base::OJson body = Object("refresh_token", refreshToken);
  Tokens out;
  Reply r = Do(ctx, "POST", "/auth/refresh", nullptr, &creds, &body, Into(out));
  if (r.Err) return r.Err;
  // Remembered before the check below, so an answer with only one of the two tokens still gets
  // that one redacted later.
  RememberSecret(out.AccessToken);
  RememberSecret(out.RefreshToken);
  if (out.AccessToken.empty() || out.RefreshToken.empty()) {
    return base::Error::New("the panel answered the refresh without tokens");
  }
  return out;
}

base::Result<std::vector<Server>> Client::Servers(const base::Context& ctx, std::string_view token,
                                                  std::string_view deviceID) const {
  const Credentials creds{std::string(token), std::string(deviceID)};
  ServerList answer;
  Reply r = Do(ctx, "GET", "/servers", nullptr, &creds, nullptr, Into(answer));
  if (r.Err) return r.Err;
  // A member of a local is not moved implicitly on return; without std::move the list would be
  // copied.
  return std::move(answer.servers);
}

base::Result<api::Config> Client::Config(const base::Context& ctx, std::string_view token,
                                         std::string_view deviceID) const {
  const Credentials creds{std::string(token), std::string(deviceID)};
  const Query query{{"protocol", {"auto"}}};
  api::Config out;
  // Unlike Into, this hands the raw text to DecodeConfig, which does its own parsing.
  Reply r = Do(ctx, "GET", "/config", &query, &creds, nullptr,
               [&out](std::string_view body) { return DecodeConfig(body, out); });
  if (r.Err) return r.Err;
  return out;
}

base::Error Client::SetPreference(const base::Context& ctx, std::string_view token, std::string_view deviceID,
                                  const Preference& pref) const {
  const Credentials creds{std::string(token), std::string(deviceID)};
  const base::OJson body = ToJson(pref);
  // With no decoder, the body of a success is dropped and only the error is passed on.
  return Do(ctx, "PUT", "/me/preferences", nullptr, &creds, &body, nullptr).Err;
}

base::Result<ActivateResult> Client::Activate(const base::Context& ctx, std::string_view token,
                                              std::string_view deviceID) const {
  const Credentials creds{std::string(token), std::string(deviceID)};
  ActivateAnswer answer;
  // Escaping keeps the id one path segment: "a/b" becomes a%2Fb and cannot change the route.
  Reply r = Do(ctx, "POST", "/devices/" + PathEscape(deviceID) + "/activate", nullptr, &creds, nullptr, Into(answer));
  if (r.Err) return r.Err;
  return std::move(answer.data);
}

base::Error Client::RemoveDevice(const base::Context& ctx, std::string_view token, std::string_view deviceID) const {
  // The same id goes out as the calling device's header and, escaped, as the device to remove.
  const Credentials creds{std::string(token), std::string(deviceID)};
  return Do(ctx, "DELETE", "/devices/" + PathEscape(deviceID), nullptr, &creds, nullptr, nullptr).Err;
}

base::Error Client::Logout(const base::Context& ctx, std::string_view refreshToken) const {
  // The refresh token in the body is the only thing that identifies the session; no credential
  // headers are sent.
  const base::OJson body = Object("refresh_token", refreshToken);
  return Do(ctx, "POST", "/auth/logout", nullptr, nullptr, &body, nullptr).Err;
}

}  // namespace marvek::api
