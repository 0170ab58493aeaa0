// Panel records and the panel's error value. The records are what the panel client sends to
// and reads from the panel; reading is strict (a member of the wrong JSON type, or a time
// that is not RFC 3339 text, fails the whole record; absent and null members stay empty;
// unknown members are ignored). The panel Error rides inside a base::Error as a typed detail,
// so AsError, HasCode and IsSessionEnded find it through any depth of wrapping.
// Value types and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace marvek::api {

// One device of the account, as the panel lists it.
struct DeviceBrief {
  std::string ID;          // "id"
  std::string Name;        // "name"
  std::string Platform;    // "platform"
  std::string LastSeenAt;  // "last_seen_at", kept exactly as sent (not parsed as a time)
};

// The panel's error: made from a failed answer by ParseError, or locally (Status 0).
struct Error {
  int Status = 0;                          // HTTP status; never read from or written to JSON
  std::string Code;                        // "code", e.g. DEVICE_OVER_LIMIT
  std::string Message;                     // "message"
  int DeviceLimit = 0;                     // "device_limit"
  std::vector<DeviceBrief> ActiveDevices;  // "active_devices"

  // "CODE: message", "CODE", "message" or "HTTP <status>", the first that applies.
  std::string Text() const;
  // A base::Error carrying this record, with Text() as its text.
  base::Error ToError() const;
};

// A copy of the first panel Error in the chain of `err`, or nullopt.
std::optional<Error> AsError(const base::Error& err);
// True when the chain holds a panel Error whose code is exactly `code` (case matters).
bool HasCode(const base::Error& err, std::string_view code);
// True when the chain holds a panel Error with one of the codes that end the device's
// session: DEVICE_REVOKED, DEVICE_NOT_FOUND, AUTH_REFRESH_REUSED, DEVICE_TOKEN_MISMATCH,
// AUTH_INVALID_CREDENTIALS. The HTTP status plays no part.
bool IsSessionEnded(const base::Error& err);

// The panel error of a failed answer (status >= 400). Only the enveloped form
// {"error":{...},"device_limit":N,"active_devices":[...]} yields a code; the top-level
// device limit and devices always replace those of the inner object. Without a code and a
// message, the message is the status's reason phrase.
Error ParseError(int status, std::string_view body);
// The standard reason phrase of an HTTP status ("Too Many Requests"); empty when unknown.
std::string_view StatusText(int status);

// A token pair from the sign-in poll or from a refresh.
struct Tokens {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  std::string TokenType;     // "token_type"
  int64_t ExpiresIn = 0;     // "expires_in", seconds
};

// A sign-in code just issued.
struct LinkStart {
  std::string Code;       // "code"
  std::string URL;        // "url"
  std::string PollToken;  // "poll_token"
  int64_t ExpiresIn = 0;  // "expires_in", seconds
  int Interval = 0;       // "interval", seconds between polls
};

// What this client can handle.
struct Capabilities {
  std::vector<std::string> ConfigFormats;  // "config_formats"
  std::vector<std::string> Protocols;      // "protocols"
};

// The fixed capabilities of this client.
Capabilities ClientCapabilities();

// Request body of the device registration.
struct Registration {
  std::string DeviceKey;   // "device_key"
  std::string Name;        // "name"
  std::string Platform;    // "platform"
  std::string AppVersion;  // "app_version"
  std::string OSVersion;   // "os_version"
  std::string HardwareID;  // "hardware_id", left out when empty
  api::Capabilities Capabilities;
};

// The panel's answer to a registration.
struct Device {
  std::string ID;
  std::string Name;
};

// One entry of the server list.
struct Server {
  std::string ID;
  std::string Name;
  std::string Country;
  std::string City;
  std::string Region;
  std::string Status;
  std::string Load;  // a JSON string, not a number
  std::vector<std::string> Protocols;

  // True when Status is empty or "online" in any letter case.
  bool Online() const;
};

// A tunnel profile: its payload is kept as the exact JSON text the panel sent.
struct ConfigProfile {
  std::string Format;   // "format"
  std::string Payload;  // "payload": raw JSON text; empty when absent or null
};

// One transport offered for the server.
struct Candidate {
  base::Json Server;  // "server": a JSON object (null when absent)
  std::string Protocol;
  ConfigProfile Profile;
};

// The connection configuration for the device.
struct Config {
  uint64_t Revision = 0;
  base::Time GeneratedAt;        // zero when absent
  base::Time ExpiresAt;          // zero when absent
  base::Time OfflineGraceUntil;  // zero when absent
  base::Json Server;             // "server": member name -> any JSON value (null when absent)
  ConfigProfile Profile;
  std::vector<Candidate> Candidates;
  bool FallbackUsed = false;

  // The "id" member of Server when it is a JSON string; empty otherwise.
  std::string ServerID() const;
};

// The answer of a device activation.
struct ActivateResult {
  std::string DeviceID;                // "device_id"
  std::vector<DeviceBrief> Suspended;  // "suspended": devices paused to make room
};

// Request body of the preference update.
struct Preference {
  std::string Region;    // "preferred_region", sent also when empty
  std::string Country;   // "preferred_country", sent also when empty
  std::string Protocol;  // "preferred_protocol"
  std::string NodeID;    // "preferred_node_id", left out when empty
};

// Strict readers of the records; the error is the decoder's ("json: cannot unmarshal ...").
base::Error FromJson(const base::Json& v, DeviceBrief& out);
base::Error FromJson(const base::Json& v, Tokens& out);
base::Error FromJson(const base::Json& v, api::LinkStart& out);
base::Error FromJson(const base::Json& v, Server& out);
base::Error FromJson(const base::Json& v, ActivateResult& out);
// Reads a list member: a JSON array (or null) of elements each read with FromJson.
base::Error ListFromJson(const base::Json& v, std::string_view field, std::vector<DeviceBrief>& out);
base::Error ListFromJson(const base::Json& v, std::string_view field, std::vector<Server>& out);
// Parses a whole configuration answer. Needs the text, not a parsed value, because each
// profile's payload is kept byte for byte.
base::Error DecodeConfig(std::string_view text, api::Config& out);

// Request bodies, members in the order of the record.
base::OJson ToJson(const Capabilities& c);
base::OJson ToJson(const Registration& r);
base::OJson ToJson(const Preference& p);

}  // namespace marvek::api
