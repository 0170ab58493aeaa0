/*
 * Turns the panel's JSON answers into records, its failures into typed errors, and request records
 * back into JSON. A reader wraps the parsed value in a base::Reader, asks for members by name and
 * returns the error gathered there; lists go through ReadArray, which calls an element reader for
 * each entry. DecodeConfig also walks the original text beside the parsed value, so that a
 * profile's payload can be copied as it was sent. A base::Error tests true when it holds a
 * failure, so an empty one means success. The functions share no mutable state.
 */
#include "internal/api/types.h"

#include <functional>
#include <optional>
#include <utility>

#include "internal/api/raw_json.h"
#include "internal/base/json_text.h"
#include "internal/base/unicode.h"

namespace marvek::api {

namespace {

using base::Json;
using base::Reader;

// Puts the JSON type of `got` into the text, not its value, so the panel's data does not end up in
// error messages.
base::Error TypeMismatch(const Json& got, std::string_view field, std::string_view want) {
  return base::Error::New("json: cannot unmarshal " + base::JsonTypeName(got) + " into field " + std::string(field) +
                          " of type " + std::string(want));
}

// A JSON array (or null) whose elements are read by `elem`.
template <class T>
base::Error ReadArray(const Json& v, std::string_view field, std::string_view elemType, std::vector<T>& out,
                      const std::function<base::Error(const Json&, T&)>& elem) {
  // Cleared before the null check, so null gives an empty list even when `out` held entries. After
  // a failure `out` keeps the elements read before the bad one.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeMismatch(v, field, "[]" + std::string(elemType));
  out.reserve(v.size());
  for (const Json& e : v) {
    // A fresh item per element: members missing from one entry cannot inherit values from the
    // entry before it.
    T item{};
    if (base::Error err = elem(e, item)) return err;
    out.push_back(std::move(item));
  }
  return {};
}

base::Error StringList(const Json& v, std::string_view field, std::vector<std::string>& out) {
  return ReadArray<std::string>(v, field, "string", out, [&](const Json& e, std::string& s) -> base::Error {
    // A null element keeps its place as an empty string: ["tuic",null] gives {"tuic",""}.
    if (e.is_null()) return {};
    if (!e.is_string()) return TypeMismatch(e, field, "string");
    s = e.get<std::string>();
    return {};
  });
}

// A member that must be a JSON object (or null): kept as the value.
base::Error ObjectValue(const Json& v, std::string_view field, Json& out) {
  // Null is refused here too. A null "server" still passes because the Reader does not call a
  // Custom reader for a null member.
  if (!v.is_object()) return TypeMismatch(v, field, "map[string]any");
  out = v;
  return {};
}

base::Error ReadUint64(const Json& v, std::string_view field, uint64_t& out) {
  // Looks at how the number was parsed, not just its value: -1 is signed and 1.5 is floating, so
  // both fail instead of being converted.
  if (!v.is_number_unsigned()) return TypeMismatch(v, field, "uint64");
  out = v.get<uint64_t>();
  return {};
}

// Reads a profile, taking the payload's exact text from `raw` (the profile's own text).
base::Error ReadProfile(const Json& v, std::optional<std::string_view> raw, ConfigProfile& out) {
  Reader r(v, "ConfigProfile");
  r.Str("format", out.Format);
  if (r.Err()) return r.Err();
  out.Payload.clear();
  if (r.Get("payload") == nullptr) return {};
  std::optional<std::string_view> payload;
  // `payload` is a view into the caller's text; the assignment below copies it into the record,
  // which may then outlive that text.
  if (raw) payload = RawMember(*raw, "payload");
  // The raw text is always found in a document that parsed; Dump is only a safety net.
  out.Payload = payload ? std::string(*payload) : base::Dump(*r.Get("payload"));
  return {};
}

// `raw` is the text of this one candidate, so the search for "profile" cannot land in a neighbour.
// Plain members are checked first; a profile error is returned directly, since it does not pass
// through `r`.
base::Error ReadCandidate(const Json& v, std::optional<std::string_view> raw, Candidate& out) {
  Reader r(v, "Candidate");
  r.Custom("server", [&](const Json& s) { return ObjectValue(s, "Candidate.server", out.Server); });
  r.Str("protocol", out.Protocol);
  if (r.Err()) return r.Err();
  if (const Json* p = r.Get("profile")) {
    std::optional<std::string_view> profileRaw;
    if (raw) profileRaw = RawMember(*raw, "profile");
    return ReadProfile(*p, profileRaw, out.Profile);
  }
  return {};
}

}  // namespace

std::string Error::Text() const {
  if (!Code.empty() && !Message.empty()) return Code + ": " + Message;
  if (!Code.empty()) return Code;
  if (!Message.empty()) return Message;
  return "HTTP " + std::to_string(Status);
}

// Stores the whole record as the detail, which is what base::As<Error> looks for in AsError,
// HasCode and IsSessionEnded.
base::Error Error::ToError() const { return base::Error::WithDetail(*this, Text()); }

std::optional<Error> AsError(const base::Error& err) {
  if (const Error* e = base::As<Error>(err)) return *e;
  return std::nullopt;
}

// The null check separates "no panel error" from "panel error without a code": an empty `code`
// matches the second but not the first.
bool HasCode(const base::Error& err, std::string_view code) {
  const Error* e = base::As<Error>(err);
  return e != nullptr && e->Code == code;
}

bool IsSessionEnded(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  if (e == nullptr) return false;
  static constexpr std::string_view kCodes[] = {"DEVICE_REVOKED", "DEVICE_NOT_FOUND", "AUTH_REFRESH_REUSED",
                                                "DEVICE_TOKEN_MISMATCH", "AUTH_INVALID_CREDENTIALS"};
  for (std::string_view c : kCodes) {
    if (e->Code == c) return true;
  }
  return false;
}

// `plain` starts as the fallback answer, holding just the status. The envelope is decoded into
// separate variables and replaces it after everything has been read without error, so a half-read
// body leaves no trace in the result.
Error ParseError(int status, std::string_view body) {
  Error plain;
  plain.Status = status;
  // Used on both the failure and the success path. For status 599 StatusText is empty, so the
  // message stays empty and Text() falls through to "HTTP 599".
  auto fill = [&]() {
    if (plain.Code.empty() && plain.Message.empty()) plain.Message = std::string(StatusText(status));
    return plain;
  };

  auto doc = base::ParseJson(body);
  if (!doc.ok()) return fill();
  Error inner;
  bool haveInner = false;
  int deviceLimit = 0;
  std::vector<DeviceBrief> devices;
  Reader env(*doc, "envelope");
  env.Custom("error", [&](const Json& v) -> base::Error {
    Reader r(v, "Error");
    // The inner device limit is read although it is overwritten below; a value of the wrong type
    // there still rejects the envelope.
    r.Str("code", inner.Code).Str("message", inner.Message).Int("device_limit", inner.DeviceLimit);
    r.Custom("active_devices",
             [&](const Json& l) { return ListFromJson(l, "Error.active_devices", inner.ActiveDevices); });
    // Stays false when "error" is absent or null, because this callback is then not run. That is
    // not a Reader error, so it needs its own flag.
    haveInner = !r.Err();
    return r.Err();
  });
  env.Int("device_limit", deviceLimit);
  env.Custom("active_devices", [&](const Json& l) { return ListFromJson(l, "envelope.active_devices", devices); });
  // A good inner error is dropped when a top-level member is malformed:
  // {"error":{"code":"X"},"device_limit":"2"} with status 403 yields the message "Forbidden" and
  // no code.
  if (env.Err() || !haveInner) return fill();

  plain = std::move(inner);
  // The move replaced the whole record, including the status set at the start, so it has to be set
  // again. An inner limit of 5 with none at the top level ends as 0.
  plain.Status = status;
  plain.DeviceLimit = deviceLimit;
  plain.ActiveDevices = std::move(devices);
  return fill();
}

// The returned view points at a string literal and stays valid for the life of the program. An
// unlisted status gives an empty view, which ParseError and Error::Text rely on.
std::string_view StatusText(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "";
}

// The braces fill the struct by position, formats first and protocols second. Both members are
// string lists, so swapping them in the struct would still compile and send them under the wrong
// keys.
Capabilities ClientCapabilities() {
  return Capabilities{{"sing-box"}, {"vless-reality", "hysteria2", "tuic", "shadowsocks"}};
}

// A server sent without a status counts as online. The text is not trimmed, so "online " does not.
bool Server::Online() const { return Status.empty() || base::EqualFold(Status, "online"); }

// Server is null until a configuration with that member has been decoded, hence the object check.
// A numeric id is not converted: {"id":42} gives an empty string.
std::string Config::ServerID() const {
  if (!Server.is_object()) return "";
  auto it = Server.find("id");
  if (it == Server.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

base::Error FromJson(const Json& v, DeviceBrief& out) {
  Reader r(v, "DeviceBrief");
  r.Str("id", out.ID).Str("name", out.Name).Str("platform", out.Platform).Str("last_seen_at", out.LastSeenAt);
  return r.Err();
}

base::Error FromJson(const Json& v, Tokens& out) {
  Reader r(v, "Tokens");
  r.Str("access_token", out.AccessToken).Str("refresh_token", out.RefreshToken).Str("token_type", out.TokenType);
  r.Int("expires_in", out.ExpiresIn);
  return r.Err();
}

base::Error FromJson(const Json& v, api::LinkStart& out) {
  Reader r(v, "LinkStart");
  r.Str("code", out.Code).Str("url", out.URL).Str("poll_token", out.PollToken);
  r.Int("expires_in", out.ExpiresIn).Int("interval", out.Interval);
  return r.Err();
}

base::Error FromJson(const Json& v, Server& out) {
  Reader r(v, "Server");
  r.Str("id", out.ID).Str("name", out.Name).Str("country", out.Country).Str("city", out.City);
  r.Str("region", out.Region).Str("status", out.Status).Str("load", out.Load);
  // A Custom reader has to spell out the full path "Server.protocols" itself, since TypeMismatch
  // prints the field name as given.
  r.Custom("protocols", [&](const Json& l) { return StringList(l, "Server.protocols", out.Protocols); });
  return r.Err();
}

base::Error FromJson(const Json& v, ActivateResult& out) {
  Reader r(v, "ActivateResult");
  r.Str("device_id", out.DeviceID);
  r.Custom("suspended", [&](const Json& l) { return ListFromJson(l, "ActivateResult.suspended", out.Suspended); });
  return r.Err();
}

// The two overloads differ in the element type of `out`, which also selects the FromJson that
// reads each entry.
base::Error ListFromJson(const Json& v, std::string_view field, std::vector<DeviceBrief>& out) {
  return ReadArray<DeviceBrief>(v, field, "DeviceBrief", out,
                                [](const Json& e, DeviceBrief& d) { return FromJson(e, d); });
}

base::Error ListFromJson(const Json& v, std::string_view field, std::vector<Server>& out) {
  return ReadArray<Server>(v, field, "Server", out, [](const Json& e, Server& s) { return FromJson(e, s); });
}

// Reads the simple members first and returns before any text scanning if one is wrong. On failure
// `out` may be partly filled, so callers should use it after success only. The text "null" is
// accepted like an empty object.
base::Error DecodeConfig(std::string_view text, api::Config& out) {
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  const Json& v = *doc;
  Reader r(v, "Config");
  r.Custom("revision", [&](const Json& n) { return ReadUint64(n, "Config.revision", out.Revision); });
  r.Time("generated_at", out.GeneratedAt).Time("expires_at", out.ExpiresAt);
  r.Time("offline_grace_until", out.OfflineGraceUntil);
  r.Custom("server", [&](const Json& s) { return ObjectValue(s, "Config.server", out.Server); });
  r.Bool("fallback_used", out.FallbackUsed);
  if (r.Err()) return r.Err();

  // Removes a byte order mark and surrounding whitespace, so that RawMember starts at the
  // document's opening bracket.
  const std::string_view root = base::TrimJsonSpace(text);
  if (const Json* p = r.Get("profile")) {
    if (base::Error err = ReadProfile(*p, RawMember(root, "profile"), out.Profile)) return err;
  }
  // Cleared even when the member is absent, so decoding into a used Config does not keep old
  // candidates.
  out.Candidates.clear();
  if (const Json* list = r.Get("candidates")) {
    if (!list->is_array()) return TypeMismatch(*list, "Config.candidates", "[]Candidate");
    // Every element's text in one pass over the list: the parse above already took one.
    std::optional<std::vector<std::string_view>> rawItems;
    if (const std::optional<std::string_view> rawList = RawMember(root, "candidates")) {
      rawItems = base::RawElements(*rawList);
    }
    // Parsed and raw elements are paired by index. If the counts differ, the pairing could give a
    // candidate another one's payload, so the raw texts are dropped and ReadProfile serializes the
    // parsed value instead.
    if (rawItems && rawItems->size() != list->size()) rawItems.reset();
    out.Candidates.reserve(list->size());
    for (size_t i = 0; i < list->size(); i++) {
      std::optional<std::string_view> raw;
      if (rawItems) raw = (*rawItems)[i];
      Candidate c;
      if (base::Error err = ReadCandidate((*list)[i], raw, c)) return err;
      out.Candidates.push_back(std::move(c));
    }
  }
  return {};
}

// OJson keeps insertion order, so in these three functions the order of the assignments is the
// order on the wire.
base::OJson ToJson(const Capabilities& c) {
  base::OJson j = base::OJson::object();
  j["config_formats"] = c.ConfigFormats;
  j["protocols"] = c.Protocols;
  return j;
}

base::OJson ToJson(const Registration& reg) {
  base::OJson j = base::OJson::object();
  j["device_key"] = reg.DeviceKey;
  j["name"] = reg.Name;
  j["platform"] = reg.Platform;
  j["app_version"] = reg.AppVersion;
  j["os_version"] = reg.OSVersion;
  // Assigned here, not at the end, so that when present it sits between "os_version" and
  // "capabilities".
  if (!reg.HardwareID.empty()) j["hardware_id"] = reg.HardwareID;
  j["capabilities"] = ToJson(reg.Capabilities);
  return j;
}

base::OJson ToJson(const Preference& p) {
  base::OJson j = base::OJson::object();
  j["preferred_region"] = p.Region;
  j["preferred_country"] = p.Country;
  j["preferred_protocol"] = p.Protocol;
  // An empty node id leaves the key out altogether, unlike region and country, which are sent as
  // "".
  if (!p.NodeID.empty()) j["preferred_node_id"] = p.NodeID;
  return j;
}

}  // namespace marvek::api
