/*
 * Turns a list of candidate payloads into one sing-box JSON document for a TUN interface. Build
 * hands each candidate to outboundFromCandidate, which parses the payload, picks the first
 * outbound whose type matches and passes it to cleanOutbound. That function builds a new object
 * from allowlisted keys, so unknown payload keys never reach the document. A candidate that fails
 * becomes a line in the skip list while the others go on, and an error results when none is left
 * or an exception is thrown. The survivors are tagged, placed into the fixed settings of frame and
 * normalised by wholeNumbers just before the dump.
 */
#include "internal/singbox/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

#include "internal/base/unicode.h"

namespace marvek::singbox {

namespace {

using base::Error;
using base::Json;

// True when `s` is empty or holds only white space (a stray byte counts as a character).
bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Present, not null and not the empty string: the rule for copying a payload key.
const Json* usable(const Json& obj, std::string_view key) {
  // The result points into obj, so it is good only while obj lives unchanged. Values such as
  // false, 0 and an empty array count as present and are copied.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return nullptr;
  return &*it;
}

// The payload's "outbounds" array, checked for shape: an array (null or absent: empty) whose
// elements are objects or null.
base::Result<std::vector<const Json*>> readOutbounds(const Json& payload) {
  // The pointers refer into payload, which the caller must keep alive while it walks the list.
  std::vector<const Json*> out;
  if (payload.is_null()) return out;
  if (!payload.is_object()) {
    return Error::New("json: cannot unmarshal " + base::JsonTypeName(payload) + " into value of type profile");
  }
  auto it = payload.find("outbounds");
  if (it == payload.end() || it->is_null()) return out;
  if (!it->is_array()) {
    return Error::New("json: cannot unmarshal " + base::JsonTypeName(*it) +
                      " into field profile.outbounds of type array");
  }
  for (size_t i = 0; i < it->size(); i++) {
    const Json& o = (*it)[i];
    // A null element keeps its slot as nullptr and the caller steps over it. An element of any
    // other wrong type fails the whole payload, even after a usable one: [{...}, 5] is reported as
    // outbounds[1].
    if (o.is_null()) {
      out.push_back(nullptr);
    } else if (o.is_object()) {
      out.push_back(&o);
    } else {
      return Error::New("json: cannot unmarshal " + base::JsonTypeName(o) + " into field profile.outbounds[" +
                        std::to_string(i) + "] of type object");
    }
  }
  return out;
}

// Rewrites every whole floating-point number as an integer, so 100.0 is written 100.
// Numbers too large for 64 bits keep their floating form (written with an exponent).
void wholeNumbers(Json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return;
    // Both limits are exact powers of two (2^63 and 2^64), which a double holds exactly, so the
    // strict upper comparison keeps the cast in range; casting a double outside the target range
    // is undefined. For example, 1e19 fails the signed test and becomes a uint64_t, while 1e20
    // stays a float.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      v = static_cast<int64_t>(d);
    } else if (d >= 0 && d < 18446744073709551616.0) {
      v = static_cast<uint64_t>(d);
    }
  } else if (v.is_structured()) {
    for (auto& e : v) wholeNumbers(e);
  }
}

// True for a numeric IPv4 or IPv6 address. Host names and the empty string give false, which makes
// Build fall back to its default server.
bool isAddressLiteral(std::string_view s) {
  // inet_pton reads up to a NUL: text behind one would reach the document unchecked.
  if (s.find('\0') != std::string_view::npos) return false;
  // A string_view need not end in a NUL, which inet_pton requires, hence the copy. The buffer has
  // the size of the larger, IPv6, result and its content is not used.
  const std::string text(s);
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The core builds Reality on top of uTLS and refuses a Reality outbound whose "utls" is not an
// object with "enabled": true (an absent "enabled" reads as false).
bool realityLacksUTLS(const Json& tls) {
  if (!tls.contains("reality")) return false;
  auto utls = tls.find("utls");
  if (utls == tls.end() || !utls->is_object()) return true;
  auto enabled = utls->find("enabled");
  // This compares JSON values, so the string "true" or the number 1 does not count as enabled.
  return enabled == utls->end() || *enabled != true;
}

// The core reads a bandwidth as a 64-bit integer: a whole number in that range passes
// (100.0 is written 100); a fraction, text or anything else makes it refuse the document.
bool isWholeInt64(const Json& v) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values; in
  // the other order 2^63 would pass.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  if (v.is_number_integer()) return true;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
  }
  return false;
}

// Present in the clean outbound as a non-empty JSON string (copied keys are never "").
bool hasText(const Json& clean, std::string_view key) {
  auto it = clean.find(key);
  return it != clean.end() && it->is_string();
}

// Taking key and value pairs explicitly makes a braced list an object in every case, where the
// JSON library's own brace rule chooses between array and object by content. A repeated key keeps
// its last value.
Json object(std::initializer_list<std::pair<const char*, Json>> kv) {
  Json o = Json::object();
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

// The caller's outbounds must contain the tags "proxy" and "direct", since the DNS detour and the
// route section refer to them by name.
Json frame(std::string_view interfaceName, std::string_view dnsServer, std::string_view logLevel, Json outbounds) {
  Json doc = Json::object();
  doc["log"] = object({{"level", std::string(logLevel)}, {"timestamp", true}});
  // Ordinary lookups go over HTTPS through the proxy. The local "dns-bootstrap" server resolves
  // the outbounds' own host names, which could not be looked up through a proxy that is not yet
  // reachable.
  doc["dns"] = object({
      {"final", "dns-tunnel"},
      {"servers", Json::array({object({{"detour", "proxy"},
                                       {"path", "/dns-query"},
                                       {"server", std::string(dnsServer)},
                                       {"server_port", 443},
                                       {"tag", "dns-tunnel"},
                                       {"type", "https"}}),
                               object({{"tag", "dns-bootstrap"}, {"type", "local"}})})},
      {"strategy", "prefer_ipv4"},
  });
  doc["inbounds"] = Json::array({object({
      {"address", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
      {"auto_route", true},
      {"interface_name", std::string(interfaceName)},
      {"mtu", 1400},
      {"route_exclude_address",
       Json::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "fc00::/7", "fe80::/10"})},
      {"stack", "system"},
      {"strict_route", true},
      {"tag", "tun-in"},
      {"type", "tun"},
  })});
  doc["outbounds"] = std::move(outbounds);
  // Rule order matters: sniffing must run first so that the next rule can recognise DNS by
  // protocol. The DNS rule precedes the private-range rule, so a query to a resolver on a private
  // address is still hijacked rather than sent direct.
  doc["route"] = object({
      {"auto_detect_interface", true},
      {"default_domain_resolver", object({{"server", "dns-bootstrap"}, {"strategy", "prefer_ipv4"}})},
      {"final", "proxy"},
      {"rules", Json::array({object({{"action", "sniff"}}), object({{"action", "hijack-dns"}, {"protocol", "dns"}}),
                             object({{"action", "route"}, {"ip_is_private", true}, {"outbound", "direct"}})})},
  });
  return doc;
}

}  // namespace

// Optional keys that cleanOutbound may copy, by outbound type; type, server, port and TLS are
// handled there separately. A new type needs an entry here, a label in protoOfType and its own
// branch in cleanOutbound, whose last branch applies the shadowsocks checks to whatever reaches
// it.
const std::map<std::string_view, std::vector<std::string_view>>& allowedFields() {
  static const std::map<std::string_view, std::vector<std::string_view>> table = {
      {"vless", {"uuid", "flow", "packet_encoding"}},
      {"hysteria2", {"password", "obfs", "up_mbps", "down_mbps"}},
      {"tuic", {"uuid", "password", "congestion_control", "udp_relay_mode"}},
      {"shadowsocks", {"method", "password", "plugin", "plugin_opts"}},
  };
  return table;
}

// An empty result marks an unsupported type. The vless label is given without looking at TLS;
// cleanOutbound later refuses a vless outbound that has no Reality.
std::string protoOfType(std::string_view type) {
  if (type == "vless") return std::string(labelVlessReality);
  if (type == "hysteria2") return std::string(labelHysteria2);
  if (type == "tuic") return std::string(labelTUIC);
  if (type == "shadowsocks") return std::string(labelShadowsocks);
  return "";
}

// Accepts 1 to 65535 in any JSON number form, so 443 and 443.0 both give 443, while 0, 70000,
// 443.5 and the string "443" give nullopt. The range is checked before each narrowing cast.
std::optional<int> asPort(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u >= 1 && u <= 65535) return static_cast<int>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i >= 1 && i <= 65535) return static_cast<int>(i);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= 1 && d <= 65535) return static_cast<int>(d);
  }
  return std::nullopt;
}

// Returns nullopt unless tls is an object, which callers report as missing TLS. "enabled" is
// written as true whatever the payload says, and keys not named here, such as "insecure", are
// dropped.
std::optional<Json> cleanTLS(const Json& tls) {
  if (!tls.is_object()) return std::nullopt;
  Json clean = Json::object();
  clean["enabled"] = true;
  for (const char* key : {"server_name", "alpn", "utls"}) {
    if (const Json* v = usable(tls, key)) clean[key] = *v;
  }
  auto reality = tls.find("reality");
  // A "reality" that is not an object is left out, so a vless outbound carrying one is then
  // refused as not Reality.
  if (reality != tls.end() && reality->is_object()) {
    Json r = Json::object();
    r["enabled"] = true;
    for (const char* key : {"public_key", "short_id"}) {
      auto it = reality->find(key);
      // Only null is filtered here, so an empty short_id is kept, where usable would drop it.
      if (it != reality->end() && !it->is_null()) r[key] = *it;
    }
    clean["reality"] = std::move(r);
  }
  return clean;
}

base::Result<Json> cleanOutbound(std::string_view type, const Json& outbound) {
  // Used for absent keys: asPort and cleanTLS both reject null, so a missing key takes the same
  // path as a bad one. Being a const lvalue, it also lets tls below bind by reference without a
  // copy.
  static const Json null;
  const auto fields = allowedFields().find(type);
  if (fields == allowedFields().end() || !outbound.is_object()) return Error::New("profile has no supported outbound");

  std::string server;
  if (auto it = outbound.find("server"); it != outbound.end() && it->is_string()) server = it->get<std::string>();
  auto portIt = outbound.find("server_port");
  const std::optional<int> port = asPort(portIt == outbound.end() ? null : *portIt);
  if (isBlank(server) || !port) return Error::New("outbound lacks server or port");

  Json clean = Json::object();
  clean["type"] = std::string(type);
  clean["server"] = server;
  clean["server_port"] = *port;
  for (std::string_view key : fields->second) {
    if (const Json* v = usable(outbound, key)) clean[std::string(key)] = *v;
  }

  auto tlsIt = outbound.find("tls");
  const Json& tls = tlsIt == outbound.end() ? null : *tlsIt;
  if (type == "vless") {
    if (!hasText(clean, "uuid")) return Error::New("vless outbound lacks uuid");
    std::optional<Json> t = cleanTLS(tls);
    if (!t) return Error::New("vless outbound lacks tls");
    if (!t->contains("reality")) return Error::New("vless outbound is not Reality");
    // The default fills in only a missing utls, and cleanTLS has already made null or "" count as
    // missing. A utls given with "enabled": false is kept and refused by the next check, not
    // overridden.
    if (!t->contains("utls")) t->operator[]("utls") = object({{"enabled", true}, {"fingerprint", "chrome"}});
    if (realityLacksUTLS(*t)) return Error::New("vless outbound has Reality without enabled utls");
    clean["tls"] = std::move(*t);
    if (!clean.contains("packet_encoding")) clean["packet_encoding"] = "xudp";
  } else if (type == "tuic" || type == "hysteria2") {
    std::optional<Json> t = cleanTLS(tls);
    if (!t) return Error::New(std::string(type) + " outbound lacks tls");
    if (type == "tuic" && !hasText(clean, "uuid")) return Error::New("tuic outbound lacks uuid");
    if (type == "hysteria2") {
      for (const char* key : {"up_mbps", "down_mbps"}) {
        auto it = clean.find(key);
        // This looks at the cleaned copy, so a null or empty bandwidth counts as absent rather
        // than as an error.
        if (it != clean.end() && !isWholeInt64(*it)) {
          return Error::New(std::string("hysteria2 outbound's ") + key + " is not a whole number");
        }
      }
    }
    // No uTLS default here: these types get Reality only as the payload gives it.
    if (realityLacksUTLS(*t)) return Error::New(std::string(type) + " outbound has Reality without enabled utls");
    clean["tls"] = std::move(*t);
  } else {  // shadowsocks
    if (!hasText(clean, "method")) return Error::New("shadowsocks outbound lacks method");
    // The method "none" encrypts nothing and needs no password; every other one derives its key from it.
    if (clean.at("method") != "none" && !hasText(clean, "password")) {
      return Error::New("shadowsocks outbound lacks password");
    }
    auto opts = clean.find("plugin_opts");
    if (opts != clean.end() && !opts->is_string()) {
      return Error::New("shadowsocks outbound's plugin_opts is not a string");
    }
  }
  return clean;
}

// Yields the cleaned outbound with its label, or an error that Build records as the skip reason.
base::Result<Chosen> outboundFromCandidate(std::string_view protocol, std::string_view payload) {
  if (std::find(acceptedLabels.begin(), acceptedLabels.end(), protocol) == acceptedLabels.end()) {
    return Error::New("transport not supported by sing-box");
  }
  // Checked here as well as in the parser, for a skip reason that names the limit.
  if (base::JsonNestsDeeperThan(payload, maxPayloadDepth)) {
    return Error::New("unreadable profile: nesting exceeds " + std::to_string(maxPayloadDepth) + " levels");
  }
  base::Result<Json> parsed = base::ParseJson(payload);
  if (!parsed) return base::Prefix("unreadable profile: ", parsed.error());
  base::Result<std::vector<const Json*>> outbounds = readOutbounds(*parsed);
  if (!outbounds) return base::Prefix("unreadable profile: ", outbounds.error());

  // The first outbound that matches decides. If cleaning it fails, its error is returned and later
  // entries are not tried, so a broken vless followed by a good one still skips the candidate. An
  // empty protocol accepts any supported type.
  for (const Json* o : *outbounds) {
    if (!o) continue;
    auto t = o->find("type");
    if (t == o->end() || !t->is_string()) continue;
    const std::string& type = t->get_ref<const std::string&>();
    std::string label = protoOfType(type);
    if (label.empty() || (!protocol.empty() && label != protocol)) continue;
    base::Result<Json> clean = cleanOutbound(type, *o);
    if (!clean) return clean.error();
    return Chosen{std::move(*clean), std::move(label)};
  }
  return Error::New("profile has no supported outbound");
}

std::string labelOf(std::string_view protocol) { return protocol.empty() ? "unknown" : std::string(protocol); }

// Returns failures in out.err; standard exceptions thrown inside are caught and reported there
// too. labels and made grow together, so labels[i] belongs to made[i].
Built Build(const std::vector<Candidate>& candidates, std::string_view interfaceName, std::string_view dnsServer,
            std::string_view logLevel, uint32_t mark) {
  Built out;
  try {
    if (interfaceName.empty()) interfaceName = defaultInterfaceName;
    if (!isAddressLiteral(dnsServer)) dnsServer = defaultDNSServer;
    if (logLevel.empty()) logLevel = defaultLogLevel;

    std::vector<Json> made;
    for (const Candidate& c : candidates) {
      base::Result<Chosen> r = outboundFromCandidate(c.Protocol, c.Payload);
      if (!r) {
        out.skipped.push_back(labelOf(c.Protocol) + ": " + r.error().text());
        continue;
      }
      made.push_back(std::move(r->outbound));
      out.labels.push_back(std::move(r->label));
    }
    // The skip list stays filled on this return, so the caller can tell why each candidate was
    // refused.
    if (made.empty()) {
      out.labels.clear();
      out.err = ErrNoSupportedTransport;
      return out;
    }

    Json list = Json::array();
    Json tags = Json::array();
    for (size_t i = 0; i < made.size(); i++) {
      Json& o = made[i];
      o["domain_resolver"] = "dns-bootstrap";
      // A lone outbound takes the tag "proxy" itself. With several, the position keeps tags
      // distinct even when labels repeat: two outbounds labelled x become x-1 and x-2.
      o["tag"] = made.size() == 1 ? std::string("proxy") : out.labels[i] + "-" + std::to_string(i + 1);
      // The tag is copied before the next line moves the object away.
      tags.push_back(o["tag"]);
      list.push_back(std::move(o));
    }
    // With several outbounds the "proxy" tag goes to a urltest group, which probes its members and
    // uses the one with the lowest delay; the tolerance, in milliseconds, avoids switching for
    // small gains.
    if (made.size() >= 2) {
      list.push_back(object({{"interval", "3m"},
                             {"outbounds", std::move(tags)},
                             {"tag", "proxy"},
                             {"tolerance", 50},
                             {"type", "urltest"},
                             {"url", std::string(probeURL)}}));
    }
    list.push_back(object({{"tag", "direct"}, {"type", "direct"}}));

    Json doc = frame(interfaceName, dnsServer, logLevel, std::move(list));
    // A mark of 0 means none, and the key is then left out.
    if (mark != 0) doc["route"]["default_mark"] = mark;
    // Runs on the assembled document so that numbers copied from payloads are covered: an up_mbps
    // of 100.0 is dumped as 100.
    wholeNumbers(doc);
    out.document = base::Dump(doc, 2);
  } catch (const std::exception& e) {
    // Starting from a fresh value drops labels and skip reasons gathered before the exception, so
    // a failure carries no partial result.
    out = Built{};
    out.err = Error::New(std::string("building the tunnel configuration: ") + e.what());
  }
  return out;
}

}  // namespace marvek::singbox
