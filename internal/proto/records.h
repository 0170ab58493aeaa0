// Control payload records: the argument records a client puts into a request's "args", the
// result records the service puts into a response's "data", and the device-limit report
// carried in the data of a DEVICE_PAUSED error. Both programs use these definitions: ToJson
// fixes each record's key order and its omission rules (the one place they are decided), and
// FromJson reads strictly: a member of the wrong JSON type fails the whole record, unknown
// members are ignored, absent and null members stay empty.
// Plain values; the functions keep no state and are safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace marvek::proto {

// Values of Status::state.
inline constexpr char kStateLoggedOut[] = "logged_out";
inline constexpr char kStateDisconnected[] = "disconnected";
inline constexpr char kStateConnecting[] = "connecting";
inline constexpr char kStateConnected[] = "connected";
inline constexpr char kStateReconnecting[] = "reconnecting";

// Values of LoginState::state.
inline constexpr char kLoginPending[] = "pending";
inline constexpr char kLoginApproved[] = "approved";
inline constexpr char kLoginDenied[] = "denied";
inline constexpr char kLoginExpired[] = "expired";
inline constexpr char kLoginFailed[] = "failed";

// The kill switch modes: KillSwitchArgs::mode, KillSwitchInfo::mode and Status::killSwitch.
inline constexpr char kKillSwitchOff[] = "off";
inline constexpr char kKillSwitchOn[] = "on";
inline constexpr char kKillSwitchAlways[] = "always";

// Arguments of "connect": a server id or name, or a country code; both empty lets the
// service choose.
struct ConnectArgs {
  std::string serverID;  // "server_id", omitted when empty
  std::string country;   // "country", omitted when empty
  bool operator==(const ConnectArgs&) const = default;
};

// Arguments of "logout".
struct LogoutArgs {
  bool removeDevice = false;  // "remove_device", omitted when false
  bool operator==(const LogoutArgs&) const = default;
};

// Arguments of "autoconnect".
struct AutoConnectArgs {
  bool enabled = false;  // "enabled", always written
  bool operator==(const AutoConnectArgs&) const = default;
};

// Arguments of "killswitch" that change the setting; a request without arguments only asks
// for it.
struct KillSwitchArgs {
  std::string mode;  // "mode", always written (kKillSwitch...)
  bool operator==(const KillSwitchArgs&) const = default;
};

// A device: this machine in Status, or one of the panel's device entries in Paused and
// ActivateResult.
struct Device {
  std::string id;          // "id", always
  std::string name;        // "name", always
  std::string platform;    // "platform", omitted when empty
  std::string lastSeenAt;  // "last_seen_at", omitted when empty (the panel's text as sent)
  bool operator==(const Device&) const = default;
};

// The server of the current session ("server") or the last one connected to ("last_server").
struct ConnectedServer {
  std::string id;                      // "id", always
  std::string name;                    // "name", always
  std::string country;                 // "country", omitted when empty
  std::string city;                    // "city", omitted when empty
  std::vector<std::string> protocols;  // "protocols", omitted when empty
  bool operator==(const ConnectedServer&) const = default;
};

// The device-limit report.
struct Paused {
  int deviceLimit = 0;                // "device_limit", always
  std::vector<Device> activeDevices;  // "active_devices", always; null when empty
  bool operator==(const Paused&) const = default;
};

// The service's whole visible state.
struct Status {
  std::string version;                        // "version", always
  std::string state;                          // "state", always (kState...)
  bool loggedIn = false;                      // "logged_in", always
  std::optional<Device> device;               // "device", omitted when absent
  std::optional<ConnectedServer> server;      // "server", omitted when absent
  std::optional<base::Time> since;            // "since", omitted when absent
  std::optional<Paused> paused;               // "paused", omitted when absent
  bool autoConnect = false;                   // "autoconnect", always
  std::optional<ConnectedServer> lastServer;  // "last_server", omitted when absent
  std::string lastError;                      // "last_error", omitted when empty
  std::string killSwitch;                     // "kill_switch", omitted when empty (off)
  bool operator==(const Status&) const = default;
};

// One entry of the "servers" result.
struct Server {
  std::string id;                      // "id", always
  std::string name;                    // "name", always
  std::string country;                 // "country", always
  std::string city;                    // "city", always
  std::string region;                  // "region", omitted when empty
  std::string status;                  // "status", always
  std::string load;                    // "load", always
  std::vector<std::string> protocols;  // "protocols", omitted when empty
  bool operator==(const Server&) const = default;
};

// Answer to "login_start".
struct LoginInfo {
  std::string code;        // "code", always
  std::string url;         // "url", always
  base::Time expiresAt;    // "expires_at", always
  std::string deviceName;  // "device_name", always
  bool operator==(const LoginInfo&) const = default;
};

// Answer to "login_status".
struct LoginState {
  std::string state;    // "state", always (kLogin...)
  std::string message;  // "message", omitted when empty
  bool operator==(const LoginState&) const = default;
};

// Answer to "activate".
struct ActivateResult {
  std::vector<Device> suspended;  // "suspended", always; [] when empty
  bool operator==(const ActivateResult&) const = default;
};

// Answer to "killswitch": the setting in force after the request.
struct KillSwitchInfo {
  std::string mode;  // "mode", always (kKillSwitch...)
  bool operator==(const KillSwitchInfo&) const = default;
};

// Encoding. Times are RFC 3339 in the local zone (base::Time::RFC3339).
base::OJson ToJson(const ConnectArgs& v);
base::OJson ToJson(const LogoutArgs& v);
base::OJson ToJson(const AutoConnectArgs& v);
base::OJson ToJson(const KillSwitchArgs& v);
base::OJson ToJson(const Device& v);
base::OJson ToJson(const ConnectedServer& v);
base::OJson ToJson(const Paused& v);
base::OJson ToJson(const Status& v);
base::OJson ToJson(const Server& v);
// The "servers" result: always an array, [] when empty.
base::OJson ToJson(const std::vector<Server>& v);
base::OJson ToJson(const LoginInfo& v);
base::OJson ToJson(const LoginState& v);
base::OJson ToJson(const ActivateResult& v);
base::OJson ToJson(const KillSwitchInfo& v);

// Decoding. `v` must be an object or null (null, like an absent "args", reads as all
// empty). On success `out` is replaced by the decoded record; on failure it is left as it was.
base::Error FromJson(const base::Json& v, ConnectArgs& out);
base::Error FromJson(const base::Json& v, LogoutArgs& out);
base::Error FromJson(const base::Json& v, AutoConnectArgs& out);
base::Error FromJson(const base::Json& v, KillSwitchArgs& out);
base::Error FromJson(const base::Json& v, Device& out);
base::Error FromJson(const base::Json& v, ConnectedServer& out);
base::Error FromJson(const base::Json& v, Paused& out);
base::Error FromJson(const base::Json& v, Status& out);
base::Error FromJson(const base::Json& v, Server& out);
// The "servers" result: an array of Server, or null for none.
base::Error FromJson(const base::Json& v, std::vector<Server>& out);
base::Error FromJson(const base::Json& v, LoginInfo& out);
base::Error FromJson(const base::Json& v, LoginState& out);
base::Error FromJson(const base::Json& v, ActivateResult& out);
base::Error FromJson(const base::Json& v, KillSwitchInfo& out);

}  // namespace marvek::proto
