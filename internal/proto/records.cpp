/*
 * Turns the control records into ordered JSON and reads them back. An encoder fills an object
 * statement by statement, and the order of those statements is the key order on the wire. A record
 * decoder fills a local record through a base::Reader, asks the reader for an error after the last
 * field, and then hands the record to the caller, so refused input leaves the output untouched.
 * Records that occur inside others are decoded by helpers that take a path, which lets an error
 * name the nested field; their FromJson overloads just supply the top-level name.
 */
#include "internal/proto/records.h"

#include <string>
#include <string_view>
#include <utility>

namespace marvek::proto {

namespace {

using base::Error;
using base::Json;
using base::OJson;
using base::Reader;

// `field` is the full path and `type` the expected type, so a bad list element reads "... into
// field Status.server.protocols of type string".
Error mismatch(const Json& got, std::string_view field, std::string_view type) {
  return Error::New("json: cannot unmarshal " + base::JsonTypeName(got) + " into field " + std::string(field) +
                    " of type " + std::string(type));
}

// The test has to guard the whole assignment, because indexing a JSON object for writing creates
// the key.
void putText(OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putTexts(OJson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// Starts from an explicit array because a default OJson is null, and an empty list would then be
// written as null instead of [].
OJson devicesToJson(const std::vector<Device>& list) {
  OJson a = OJson::array();
  for (const auto& d : list) a.push_back(ToJson(d));
  return a;
}

// A list of texts; a null element reads as the empty text.
Error readTexts(const Json& j, const std::string& field, std::vector<std::string>& out) {
  if (!j.is_array()) return mismatch(j, field, "[]string");
  // Collects into a local list so that a bad element halfway leaves `out` as it was.
  // ["a",null,"b"] gives "a", "" and "b"; ["a",5] fails as a whole.
  std::vector<std::string> list;
  list.reserve(j.size());
  for (const auto& e : j) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return mismatch(e, field, "string");
    }
  }
  out = std::move(list);
  return {};
}

// The record decoders take the record's name as it appears in error texts: the type name at
// the top level, the path of the field ("Status.device") when nested.

Error decodeDevice(const Json& v, const std::string& name, Device& out) {
  Device d;
  Reader r(v, name);
  r.Str("id", d.id).Str("name", d.name).Str("platform", d.platform).Str("last_seen_at", d.lastSeenAt);
  // Err() is asked after the last read, so the fields above need no checks of their own. The move
  // must stay below it, or a refused record would reach the caller half filled.
  if (r.Err()) return r.Err();
  out = std::move(d);
  return {};
}

Error decodeConnectedServer(const Json& v, const std::string& name, ConnectedServer& out) {
  ConnectedServer s;
  Reader r(v, name);
  r.Str("id", s.id).Str("name", s.name).Str("country", s.country).Str("city", s.city);
  // The callback extends the record's path: under the name "Status.last_server" an error names
  // "Status.last_server.protocols". readTexts itself refuses null, so the rule that a null member
  // stays empty depends on the reader not calling back for one.
  r.Custom("protocols", [&](const Json& j) { return readTexts(j, name + ".protocols", s.protocols); });
  if (r.Err()) return r.Err();
  out = std::move(s);
  return {};
}

// A list of devices; null reads as none, a null element as an empty device.
Error readDevices(const Json& j, const std::string& field, std::vector<Device>& out) {
  if (!j.is_array()) return mismatch(j, field, "[]Device");
  std::vector<Device> list;
  list.reserve(j.size());
  for (const auto& e : j) {
    Device d;
    if (!e.is_null()) {
      if (!e.is_object()) return mismatch(e, field, "Device");
      // The element is decoded under the list's own path, without an index, so an error does not
      // tell which device was at fault.
      if (Error err = decodeDevice(e, field, d)) return err;
    }
    list.push_back(std::move(d));
  }
  out = std::move(list);
  return {};
}

// Also serves as the nested decoder for Status, where the list's path becomes
// "Status.paused.active_devices" instead of "Paused.active_devices".
Error decodePaused(const Json& v, const std::string& name, Paused& out) {
  Paused p;
  Reader r(v, name);
  r.Int("device_limit", p.deviceLimit);
  r.Custom("active_devices", [&](const Json& j) { return readDevices(j, name + ".active_devices", p.activeDevices); });
  if (r.Err()) return r.Err();
  out = std::move(p);
  return {};
}

Error decodeServer(const Json& v, const std::string& name, Server& out) {
  Server s;
  Reader r(v, name);
  r.Str("id", s.id).Str("name", s.name).Str("country", s.country).Str("city", s.city).Str("region", s.region);
  r.Str("status", s.status).Str("load", s.load);
  r.Custom("protocols", [&](const Json& j) { return readTexts(j, name + ".protocols", s.protocols); });
  if (r.Err()) return r.Err();
  out = std::move(s);
  return {};
}

// A nested record that is present and not null: it must be an object.
template <class T>
Error readNested(const Json& j, const std::string& field, const char* type,
                 Error (*decode)(const Json&, const std::string&, T&), std::optional<T>& out) {
  if (!j.is_object()) return mismatch(j, field, type);
  // The optional is set only after decoding succeeds. An empty object therefore gives a present
  // record with default members, which differs from an absent one.
  T v;
  if (Error err = decode(j, field, v)) return err;
  out = std::move(v);
  return {};
}

}  // namespace

// With both members empty this gives {}, not null, because the object is created before any key is
// written.
base::OJson ToJson(const ConnectArgs& v) {
  OJson j = OJson::object();
  putText(j, "server_id", v.serverID);
  putText(j, "country", v.country);
  return j;
}

base::OJson ToJson(const LogoutArgs& v) {
  OJson j = OJson::object();
  if (v.removeDevice) j["remove_device"] = true;
  return j;
}

base::OJson ToJson(const AutoConnectArgs& v) {
  OJson j = OJson::object();
  j["enabled"] = v.enabled;
  return j;
}

base::OJson ToJson(const KillSwitchArgs& v) {
  OJson j = OJson::object();
  j["mode"] = v.mode;
  return j;
}

base::OJson ToJson(const Device& v) {
  OJson j = OJson::object();
  j["id"] = v.id;
  j["name"] = v.name;
  putText(j, "platform", v.platform);
  putText(j, "last_seen_at", v.lastSeenAt);
  return j;
}

base::OJson ToJson(const ConnectedServer& v) {
  OJson j = OJson::object();
  j["id"] = v.id;
  j["name"] = v.name;
  putText(j, "country", v.country);
  putText(j, "city", v.city);
  putTexts(j, "protocols", v.protocols);
  return j;
}

base::OJson ToJson(const Paused& v) {
  OJson j = OJson::object();
  j["device_limit"] = v.deviceLimit;
  // Both arms must be OJson for the conditional to have one type. A limit of 2 without devices
  // gives {"device_limit":2,"active_devices":null}.
  j["active_devices"] = v.activeDevices.empty() ? OJson(nullptr) : devicesToJson(v.activeDevices);
  return j;
}

// The optionals are tested before they are dereferenced and leave no key when unset. A default
// Status gives {"version":"","state":"","logged_in":false,"autoconnect":false}.
base::OJson ToJson(const Status& v) {
  OJson j = OJson::object();
  j["version"] = v.version;
  j["state"] = v.state;
  j["logged_in"] = v.loggedIn;
  if (v.device) j["device"] = ToJson(*v.device);
  if (v.server) j["server"] = ToJson(*v.server);
  if (v.since) j["since"] = v.since->RFC3339();
  if (v.paused) j["paused"] = ToJson(*v.paused);
  j["autoconnect"] = v.autoConnect;
  if (v.lastServer) j["last_server"] = ToJson(*v.lastServer);
  putText(j, "last_error", v.lastError);
  // Last, so a status without a kill switch reads as it did before the setting existed.
  putText(j, "kill_switch", v.killSwitch);
  return j;
}

// Country and city are written even when empty, unlike in ConnectedServer, so the two encoders are
// not interchangeable.
base::OJson ToJson(const Server& v) {
  OJson j = OJson::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["country"] = v.country;
  j["city"] = v.city;
  putText(j, "region", v.region);
  j["status"] = v.status;
  j["load"] = v.load;
  putTexts(j, "protocols", v.protocols);
  return j;
}

base::OJson ToJson(const std::vector<Server>& v) {
  OJson a = OJson::array();
  for (const auto& s : v) a.push_back(ToJson(s));
  return a;
}

base::OJson ToJson(const LoginInfo& v) {
  OJson j = OJson::object();
  j["code"] = v.code;
  j["url"] = v.url;
  j["expires_at"] = v.expiresAt.RFC3339();
  j["device_name"] = v.deviceName;
  return j;
}

base::OJson ToJson(const LoginState& v) {
  OJson j = OJson::object();
  j["state"] = v.state;
  putText(j, "message", v.message);
  return j;
}

base::OJson ToJson(const ActivateResult& v) {
  OJson j = OJson::object();
  // An empty list stays [] here, while Paused writes null for the same case; a shared shortcut
  // would change one of them.
  j["suspended"] = devicesToJson(v.suspended);
  return j;
}

base::OJson ToJson(const KillSwitchInfo& v) {
  OJson j = OJson::object();
  j["mode"] = v.mode;
  return j;
}

// The record is replaced, not merged: if `out` held country "DE" and the input is
// {"server_id":"x"}, country ends up empty.
base::Error FromJson(const base::Json& v, ConnectArgs& out) {
  ConnectArgs a;
  Reader r(v, "ConnectArgs");
  r.Str("server_id", a.serverID).Str("country", a.country);
  if (r.Err()) return r.Err();
  out = std::move(a);
  return {};
}

base::Error FromJson(const base::Json& v, LogoutArgs& out) {
  LogoutArgs a;
  Reader r(v, "LogoutArgs");
  r.Bool("remove_device", a.removeDevice);
  if (r.Err()) return r.Err();
  out = a;
  return {};
}

// A missing "enabled" keeps the default, so {} and {"enabled":false} decode to the same record.
base::Error FromJson(const base::Json& v, AutoConnectArgs& out) {
  AutoConnectArgs a;
  Reader r(v, "AutoConnectArgs");
  r.Bool("enabled", a.enabled);
  if (r.Err()) return r.Err();
  out = a;
  return {};
}

// Any text is accepted as the mode; comparing it with the kKillSwitch values is left to the
// caller.
base::Error FromJson(const base::Json& v, KillSwitchArgs& out) {
  KillSwitchArgs a;
  Reader r(v, "KillSwitchArgs");
  r.Str("mode", a.mode);
  if (r.Err()) return r.Err();
  out = std::move(a);
  return {};
}

base::Error FromJson(const base::Json& v, Device& out) { return decodeDevice(v, "Device", out); }

base::Error FromJson(const base::Json& v, ConnectedServer& out) {
  return decodeConnectedServer(v, "ConnectedServer", out);
}

base::Error FromJson(const base::Json& v, Paused& out) { return decodePaused(v, "Paused", out); }

base::Error FromJson(const base::Json& v, Status& out) {
  Status s;
  Reader r(v, "Status");
  r.Str("version", s.version).Str("state", s.state).Bool("logged_in", s.loggedIn);
  // The paths are spelled out in full because readNested has no access to the reader's name.
  r.Custom("device", [&](const Json& j) { return readNested(j, "Status.device", "Device", decodeDevice, s.device); });
  r.Custom("server", [&](const Json& j) {
    return readNested(j, "Status.server", "ConnectedServer", decodeConnectedServer, s.server);
  });
  // The return type is written out because a lambda cannot deduce one from `return {}`.
  r.Custom("since", [&](const Json& j) -> Error {
    if (!j.is_string()) return mismatch(j, "Status.since", "time");
    auto t = base::Time::Parse(j.get<std::string>());
    // The time parser's error is passed on as it is, without the field path that mismatch would
    // add.
    if (!t.ok()) return t.error();
    s.since = *t;
    return {};
  });
  r.Custom("paused", [&](const Json& j) { return readNested(j, "Status.paused", "Paused", decodePaused, s.paused); });
  r.Bool("autoconnect", s.autoConnect);
  r.Custom("last_server", [&](const Json& j) {
    return readNested(j, "Status.last_server", "ConnectedServer", decodeConnectedServer, s.lastServer);
  });
  r.Str("last_error", s.lastError).Str("kill_switch", s.killSwitch);
  if (r.Err()) return r.Err();
  out = std::move(s);
  return {};
}

base::Error FromJson(const base::Json& v, Server& out) { return decodeServer(v, "Server", out); }

base::Error FromJson(const base::Json& v, std::vector<Server>& out) {
  // The list overload works without a Reader because its top level is an array, so null has to be
  // handled here. It counts as success and empties `out`, whereas the failures below leave `out`
  // alone.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array())
    return Error::New("json: cannot unmarshal " + base::JsonTypeName(v) + " into value of type []Server");
  std::vector<Server> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    Server s;
    // A null entry keeps its place as an empty Server, so the result has as many entries as the
    // array.
    if (!e.is_null()) {
      if (!e.is_object())
        return Error::New("json: cannot unmarshal " + base::JsonTypeName(e) + " into value of type Server");
      if (Error err = decodeServer(e, "Server", s)) return err;
    }
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

base::Error FromJson(const base::Json& v, LoginInfo& out) {
  LoginInfo l;
  Reader r(v, "LoginInfo");
  r.Str("code", l.code).Str("url", l.url).Time("expires_at", l.expiresAt).Str("device_name", l.deviceName);
  if (r.Err()) return r.Err();
  out = std::move(l);
  return {};
}

base::Error FromJson(const base::Json& v, LoginState& out) {
  LoginState l;
  Reader r(v, "LoginState");
  r.Str("state", l.state).Str("message", l.message);
  if (r.Err()) return r.Err();
  out = std::move(l);
  return {};
}

base::Error FromJson(const base::Json& v, ActivateResult& out) {
  ActivateResult a;
  Reader r(v, "ActivateResult");
  // Uses the same list reader as Paused, so null elements and wrong types are treated alike in
  // both.
  r.Custom("suspended", [&](const Json& j) { return readDevices(j, "ActivateResult.suspended", a.suspended); });
  if (r.Err()) return r.Err();
  out = std::move(a);
  return {};
}

base::Error FromJson(const base::Json& v, KillSwitchInfo& out) {
  KillSwitchInfo k;
  Reader r(v, "KillSwitchInfo");
  r.Str("mode", k.mode);
  if (r.Err()) return r.Err();
  out = std::move(k);
  return {};
}

}  // namespace marvek::proto
