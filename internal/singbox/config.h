// The tunnel configuration builder: turns the panel's transport candidates into clean
// outbounds for the tunnel core and assembles the core's whole configuration document.
//
// The panel's payloads are outside input. Any bytes give either a clean outbound, holding
// only the keys listed in allowedFields() plus the fixed ones, or a precise error that
// becomes a skip reason; nothing here throws out of Build, and no object of a payload is
// shared into a result (values are copied).
//
// Thread safety: every function is pure; the one table, allowedFields(), is built once and
// only read afterwards, so all of them may run on any thread at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace marvek::singbox {

// Returned by Build when no candidate gives an outbound.
inline const base::Error ErrNoSupportedTransport =
    base::Error::New("none of the server's transports is supported by this client");

// Cloudflare's public resolver: it serves DNS over HTTPS at /dns-query on port 443.
inline constexpr std::string_view defaultDNSServer = "1.1.1.1";
// Answers every request with 204 and an empty body; the URL-test group measures against it.
inline constexpr std::string_view probeURL = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view defaultInterfaceName = "marvek0";
inline constexpr std::string_view defaultLogLevel = "warn";

// Protocol labels a candidate may carry (the empty label means "any supported outbound").
inline constexpr std::string_view labelVlessReality = "vless-reality";
inline constexpr std::string_view labelHysteria2 = "hysteria2";
inline constexpr std::string_view labelTUIC = "tuic";
inline constexpr std::string_view labelShadowsocks = "shadowsocks";
inline constexpr std::array<std::string_view, 5> acceptedLabels = {"", labelVlessReality, labelHysteria2, labelTUIC,
                                                                   labelShadowsocks};

// Nesting deeper than this makes a payload unreadable; it keeps the recursive copy and
// serialisation of payload values within a thread's stack.
inline constexpr int maxPayloadDepth = base::kMaxJsonDepth;

// One transport the panel offers for a server.
struct Candidate {
  std::string Protocol;  // the panel's protocol label, may be empty
  std::string Payload;   // raw JSON bytes: {"outbounds": [...], ...}
};

// For each supported outbound type, the payload keys copied into the clean outbound, in
// copy order. Built on first use, read-only afterwards.
const std::map<std::string_view, std::vector<std::string_view>>& allowedFields();

// The protocol label of an outbound type ("vless" gives "vless-reality"), or "" when the
// type is not supported.
std::string protoOfType(std::string_view type);

// A whole JSON number from 1 to 65535 (443 and 443.0 are ports; 0, 65536, 443.5, "443",
// true and null are not).
std::optional<int> asPort(const base::Json& v);

// The clean TLS object for a payload's "tls" value, or nothing when it is not an object.
std::optional<base::Json> cleanTLS(const base::Json& tls);

// The clean outbound for one payload outbound of the supported `type`, or an error. Besides
// the keys a type cannot work without, it refuses what would make the core reject the whole
// document: Reality without an enabled "utls" object, a TUIC outbound without uuid, a
// Shadowsocks one without password (the method "none" needs none) or with a "plugin_opts"
// that is not a string, and a Hysteria2 "up_mbps" or "down_mbps" that is not a whole number.
base::Result<base::Json> cleanOutbound(std::string_view type, const base::Json& outbound);

// The chosen outbound of a candidate and its protocol label.
struct Chosen {
  base::Json outbound;
  std::string label;
};

// Picks the first supported outbound of the payload (matching `protocol` when that is not
// empty) and cleans it; the error text is the skip reason's message.
base::Result<Chosen> outboundFromCandidate(std::string_view protocol, std::string_view payload);

// The candidate's label for skip reasons: `protocol`, or "unknown" when it is empty.
std::string labelOf(std::string_view protocol);

// What Build produces. `err` is set only when there is no document.
struct Built {
  std::string document;              // the serialised configuration
  std::vector<std::string> labels;   // protocol labels of the outbounds used, in order
  std::vector<std::string> skipped;  // one "label: message" per unusable candidate
  base::Error err;                   // ErrNoSupportedTransport, or a serialisation failure
};

// The complete configuration document. Empty `interfaceName` means "marvek0"; `dnsServer` is
// used only when it is an IPv4 or IPv6 address literal, otherwise defaultDNSServer; empty
// `logLevel` means "warn". A `mark` other than 0 becomes the core's routing mark
// (route.default_mark) on every socket it opens, which the kill switch lets out; 0 leaves the
// document without one. Performs no I/O and never throws.
Built Build(const std::vector<Candidate>& candidates, std::string_view interfaceName, std::string_view dnsServer,
            std::string_view logLevel, uint32_t mark = 0);

}  // namespace marvek::singbox
