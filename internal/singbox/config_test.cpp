/*
 * Exercises the configuration builder from its small parts up to the whole document: ports, TLS
 * objects, single outbounds, the choice inside a payload, then Build. Most tests are tables of
 * JSON text and expected text, and the helpers turn an error into a string starting with "error: "
 * so that success and failure share one comparison. Payloads are joined as text, not built as JSON
 * values, which lets a case hold repeated keys, wrong types or broken syntax. The Build tests
 * mostly compare the exact document with one frame whose markers are filled in, so a change to the
 * fixed part of the configuration has to be made in that frame too. The tests share only fixtures
 * that none of them changes, so they can run in any order.
 */
#include "internal/singbox/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marvek::singbox {
namespace {

using base::Json;

// A complete VLESS Reality outbound of a payload; `extra` is merged over it.
std::string vless(const std::string& extra = "") {
  // The object is left without its closing brace so that more fields can follow. A key repeated in
  // `extra` then stands twice in the text, and the override relies on the parser keeping the later
  // value: "server_port":443 followed by "server_port":443.0 has to read as 443.0.
  std::string o = R"({"type":"vless","tag":"panel-tag","server":"vpn.example.net","server_port":443,"uuid":"u-1",)"
                  R"("tls":{"enabled":true,"server_name":"www.example.com",)"
                  R"("reality":{"enabled":true,"public_key":"pk","short_id":"ab"}})";
  // The comma is written only when something follows it, because a trailing comma would make the
  // payload invalid JSON.
  if (!extra.empty()) o += "," + extra;
  return o + "}";
}

// Wraps outbound texts in a panel profile without parsing them, so an entry may be null or
// anything else a case needs. An empty list gives "outbounds":[], which is a readable profile with
// nothing to choose from.
std::string payload(const std::vector<std::string>& outbounds) {
  std::string p = R"({"format":"sing-box","outbounds":[)";
  // The separator goes before each entry except the first, so no comma is left over at the end.
  for (size_t i = 0; i < outbounds.size(); i++) p += (i ? "," : "") + outbounds[i];
  return p + "]}";
}

// This and the next two are small outbounds that pass cleaning. Their server names differ from
// each other and from the one in vless(), because pick() reports the server to show which entry
// was chosen. The Shadowsocks one has no "tls", which that type does not need.
const char* kHy2 = R"({"type":"hysteria2","server":"h.example.net","server_port":8443,"password":"hp",)"
                   R"("tls":{"server_name":"h.example.net"}})";
const char* kTuic = R"({"type":"tuic","server":"t.example.net","server_port":443,"uuid":"tu","password":"tp",)"
                    R"("tls":{"server_name":"t.example.net"}})";
const char* kSS = R"({"type":"shadowsocks","server":"s.example.net","server_port":8388,)"
                  R"("method":"2022-blake3-aes-128-gcm","password":"sp"})";

// The label chosen, or the error text.
std::string pick(const std::string& protocol, const std::string& p) {
  // Reports the server from the cleaned outbound, not from the payload, so a match proves both
  // that the right entry was picked and that its address survived cleaning.
  auto r = outboundFromCandidate(protocol, p);
  if (!r) return "error: " + r.error().text();
  return r->label + " " + r->outbound["server"].get<std::string>();
}

// Covers the order of decisions: the label is accepted or refused first, then the payload is read,
// then the first entry of a fitting type is taken, and only that entry is cleaned.
TEST(OutboundFromCandidate, LabelsAndChoice) {
  struct Case {
    const char* name;
    std::string protocol, payload, want;
  };
  // VLESS stands before Hysteria2, so an empty label must give the first and "hysteria2" must pass
  // over it. The same payload serves the refused labels, which shows that the label alone caused
  // the error.
  const std::string twoTypes = payload({vless(), kHy2});
  const std::vector<Case> cases = {
      // The label is checked before the payload, which here is not even JSON.
      {"vless label refused unread", "vless", "{not json", "error: transport not supported by sing-box"},
      {"labels are case-sensitive", "Hysteria2", twoTypes, "error: transport not supported by sing-box"},
      {"unknown label", "wireguard", twoTypes, "error: transport not supported by sing-box"},
      {"empty label takes the first supported", "", twoTypes, "vless-reality vpn.example.net"},
      {"named label skips other types", "hysteria2", twoTypes, "hysteria2 h.example.net"},
      {"vless-reality", "vless-reality", payload({kHy2, vless()}), "vless-reality vpn.example.net"},
      {"tuic", "tuic", payload({kSS, kTuic}), "tuic t.example.net"},
      {"shadowsocks", "shadowsocks", payload({kTuic, kSS}), "shadowsocks s.example.net"},
      {"unsupported types skipped", "",
       payload({R"({"type":"direct","server":"d","server_port":1})", R"({"type":5})", R"({"server":"x"})", "null",
                R"({"type":"VLESS"})", kSS}),
       "shadowsocks s.example.net"},
      {"no matching outbound", "tuic", twoTypes, "error: profile has no supported outbound"},
      {"only skipped entries", "", payload({"null", R"({"type":null})", R"({"type":["vless"]})"}),
       "error: profile has no supported outbound"},
      {"empty outbounds", "", payload({}), "error: profile has no supported outbound"},
      {"outbounds missing", "", R"({"route":{}})", "error: profile has no supported outbound"},
      {"outbounds null", "", R"({"outbounds":null})", "error: profile has no supported outbound"},
      // The first matching outbound decides, even when a later one would work.
      {"first match fails, later not tried", "hysteria2",
       payload({R"({"type":"hysteria2","server":"a","password":"p","tls":{}})", kHy2}),
       "error: outbound lacks server or port"},
  };
  for (const Case& c : cases) EXPECT_EQ(pick(c.protocol, c.payload), c.want) << c.name;
}

// An unreadable payload must be told apart from a readable one without a usable outbound, since
// the two give different skip reasons.
TEST(OutboundFromCandidate, UnreadablePayloads) {
  // One entry of a wrong type spoils the whole profile, even after a proper object:
  // [{"type":"vless"}, "x"] is reported as unreadable, not as an outbound lacking its server. A
  // null entry is different and is merely skipped, as the choice test shows. The number 1e400 is
  // beyond the range of a double. The long bracket run goes one level past maxPayloadDepth.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "{",
      "[]",
      R"("outbounds")",
      "42",
      R"({"outbounds":{}})",
      R"({"outbounds":"x"})",
      R"({"outbounds":[1]})",
      R"({"outbounds":[[]]})",
      R"({"outbounds":[{"type":"vless"}, "x"]})",
      R"({"outbounds":[{"server_port":1e400}]})",
      std::string(maxPayloadDepth + 1, '[') + std::string(maxPayloadDepth + 1, ']'),
      R"({"outbounds":[)" + std::string(maxPayloadDepth, '{') + "}]}",
  };
  for (const std::string& p : bad) {
    // The result must be checked for failure before its error text is read. Searching backwards
    // from position 0 can match only at the very start, so this is a prefix test; the rest of the
    // message varies with the input. Printed payloads are cut to 60 characters because the nested
    // ones are long.
    auto r = outboundFromCandidate("", p);
    ASSERT_FALSE(r.ok()) << p.substr(0, 60);
    EXPECT_EQ(r.error().text().rfind("unreadable profile: ", 0), 0u) << p.substr(0, 60) << " -> " << r.error().text();
  }
  // Pins the full wording once, including the index of the offending entry and the JSON type found
  // there, since this text ends up in a skip reason.
  EXPECT_EQ(outboundFromCandidate("", R"({"outbounds":[3]})").error().text(),
            "unreadable profile: json: cannot unmarshal number into field profile.outbounds[0] of type object");
  // Nesting up to the limit is fine.
  std::string deep = std::string(maxPayloadDepth - 3, '[') + std::string(maxPayloadDepth - 3, ']');
  // The profile object, the outbounds array and the outbound add three levels around `deep`, which
  // has maxPayloadDepth - 3 of its own, so the total is exactly the limit. The value sits in
  // "plugin", which is copied without a type check, so nothing but depth could cause a refusal.
  std::string p = R"({"outbounds":[)" + std::string(R"({"type":"shadowsocks","server":"s","server_port":1,)") +
                  R"("method":"m","password":"p","plugin":)" + deep + "}]}";
  ASSERT_TRUE(outboundFromCandidate("", p).ok());
}

// A stray byte must not cost the user the whole transport: 0xFF never occurs in UTF-8, and it
// comes out as U+FFFD, the bytes EF BF BD, while the text around it is kept.
TEST(OutboundFromCandidate, InvalidUTF8IsReplaced) {
  // The byte is joined as an ordinary literal because escapes are not processed inside a raw
  // string.
  std::string p = payload({std::string(R"({"type":"shadowsocks","server":"s)") + "\xff" +
                           R"(","server_port":1,"method":"m","password":"p"})"});
  auto r = outboundFromCandidate("", p);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->outbound["server"], "s\xEF\xBF\xBD");
}

TEST(AsPort, Values) {
  struct Case {
    const char* json;
    std::optional<int> want;
  };
  // The value decides, not the spelling, so 4.43e2 is the port 443. The large inputs guard the
  // conversion: 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, and
  // 1e300 is a whole number far outside int, so the range has to be checked before any narrowing.
  const std::vector<Case> cases = {
      {"443", 443},
      {"443.0", 443},
      {"1", 1},
      {"65535", 65535},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"65536", std::nullopt},
      {"443.5", std::nullopt},
      {R"("443")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"1e300", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"[443]", std::nullopt},
      {"4.43e2", 443},
  };
  for (const Case& c : cases) EXPECT_EQ(asPort(Json::parse(c.json)), c.want) << c.json;
}

// cleanOutbound's result as compact text (so 443 and 443.0 differ), or the error text.
std::string clean(const std::string& type, const std::string& outbound) {
  // Calls cleanOutbound directly, so the test names the type itself and the choice among entries
  // plays no part. Json::parse receives fixture text here, which has to be valid JSON.
  auto r = cleanOutbound(type, Json::parse(outbound));
  return r ? base::Dump(*r) : "error: " + r.error().text();
}

// Sends the expected text through the same parser and writer as the result, so spacing in a
// literal does not matter. The form of a number still does: 443.0 in an expectation would not
// match 443.
std::string compact(const std::string& json) { return base::Dump(Json::parse(json)); }

// Server and port share one error text, so each refused case leaves the other field valid, or the
// message would not show which check failed.
TEST(CleanOutbound, ServerAndPort) {
  const std::string lacks = "error: outbound lacks server or port";
  // Shadowsocks needs no TLS object, which keeps these cases down to the two fields under test.
  const std::string ss = R"("type":"shadowsocks","method":"m","password":"p")";
  struct Case {
    std::string fields, want;
  };
  // Blank means blank after Unicode spaces too: the no-break space U+00A0 and the ideographic
  // space U+3000 count as empty. A name that has other characters is not trimmed, so " host " is
  // kept with its spaces. The port is rewritten as an integer, 443.0 becoming 443.
  const std::vector<Case> cases = {
      {R"("server":" host ","server_port":443.0)",
       compact(R"({"type":"shadowsocks","server":" host ","server_port":443,"method":"m","password":"p"})")},
      {R"("server":"h","server_port":0)", lacks},
      {R"("server":"h","server_port":65536)", lacks},
      {R"("server":"h","server_port":443.5)", lacks},
      {R"("server":"h","server_port":"443")", lacks},
      {R"("server":"h")", lacks},
      {R"("server_port":443)", lacks},
      {R"("server":"","server_port":443)", lacks},
      {R"("server":" \t\n","server_port":443)", lacks},
      {R"("server":"\u00a0\u3000","server_port":443)", lacks},
      {R"("server":443,"server_port":443)", lacks},
      {R"("server":null,"server_port":443)", lacks},
  };
  for (const Case& c : cases) EXPECT_EQ(clean("shadowsocks", "{" + ss + "," + c.fields + "}"), c.want) << c.fields;
}

TEST(CleanOutbound, Vless) {
  // These fragments have no outer braces, so that each case can add its own fields and the
  // expectations can reuse the same pieces.
  const std::string base = R"("type":"vless","server":"v","server_port":443)";
  const std::string reality = R"("reality":{"enabled":true,"public_key":"pk","short_id":"ab"})";
  const std::string tls = R"("tls":{)" + reality + "}";
  // A VLESS outbound whose payload has no "utls" gets this enabled default with the "chrome"
  // fingerprint.
  const std::string cleanTls =
      R"("tls":{"enabled":true,)" + reality + R"(,"utls":{"enabled":true,"fingerprint":"chrome"}})";
  struct Case {
    const char* name;
    std::string fields, want;
  };
  // An optional field that is null or empty counts as absent: a null flow disappears and an empty
  // packet_encoding gives way to "xudp". A required one in the same state is an error. The
  // payload's "enabled":false under tls is overruled with true, and its own tag is dropped because
  // Build assigns the tags.
  const std::vector<Case> cases = {
      {"defaults added", R"("uuid":"u",)" + tls,
       compact("{" + base + R"(,"uuid":"u","packet_encoding":"xudp",)" + cleanTls + "}")},
      {"own utls and packet encoding kept, others dropped",
       R"("uuid":"u","flow":"xtls-rprx-vision","packet_encoding":"packetaddr","tag":"t","multiplex":{},)"
       R"("tls":{"enabled":false,"insecure":true,"utls":{"enabled":true,"fingerprint":"firefox"},)" +
           reality + "}",
       compact("{" + base +
               R"(,"uuid":"u","flow":"xtls-rprx-vision","packet_encoding":"packetaddr","tls":{"enabled":true,)" +
               reality + R"(,"utls":{"enabled":true,"fingerprint":"firefox"}}})")},
      {"empty packet encoding and null flow", R"("uuid":"u","flow":null,"packet_encoding":"",)" + tls,
       compact("{" + base + R"(,"uuid":"u","packet_encoding":"xudp",)" + cleanTls + "}")},
      {"no uuid", tls, "error: vless outbound lacks uuid"},
      {"null uuid", R"("uuid":null,)" + tls, "error: vless outbound lacks uuid"},
      {"empty uuid", R"("uuid":"",)" + tls, "error: vless outbound lacks uuid"},
      {"number uuid", R"("uuid":7,)" + tls, "error: vless outbound lacks uuid"},
      {"no tls", R"("uuid":"u")", "error: vless outbound lacks tls"},
      {"tls not an object", R"("uuid":"u","tls":true)", "error: vless outbound lacks tls"},
      {"no reality", R"("uuid":"u","tls":{"server_name":"x"})", "error: vless outbound is not Reality"},
      {"reality not an object", R"("uuid":"u","tls":{"reality":true})", "error: vless outbound is not Reality"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean("vless", "{" + base + "," + c.fields + "}"), c.want) << c.name;
}

// Tests the TLS object on its own. No fingerprint default appears in these results even with
// Reality present, so the "chrome" one seen in the VLESS cases is added by cleanOutbound and not
// here.
TEST(CleanTLS, Keys) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: no TLS object
  };
  // An empty object is still a TLS object and yields {"enabled":true}; null, an array or a string
  // yields nothing, which the callers' tests see as "lacks tls". Inside it, a "reality" that is
  // not an object is dropped, while one that is an object is always written as enabled, even when
  // the payload said false.
  const std::vector<Case> cases = {
      {"null", nullptr},
      {"[]", nullptr},
      {R"("tls")", nullptr},
      {"{}", R"({"enabled":true})"},
      {R"({"enabled":false})", R"({"enabled":true})"},
      // Reality keeps an empty short_id; an empty server_name is dropped.
      {R"({"server_name":"","alpn":["h2"],"utls":null,"reality":{"enabled":false,"public_key":"pk","short_id":"",)"
       R"("max_time_difference":"1m"},"certificate":"x"})",
       R"({"enabled":true,"alpn":["h2"],"reality":{"enabled":true,"public_key":"pk","short_id":""}})"},
      {R"({"reality":{"public_key":null}})", R"({"enabled":true,"reality":{"enabled":true}})"},
      {R"({"reality":"yes","server_name":"s"})", R"({"enabled":true,"server_name":"s"})"},
  };
  for (const Case& c : cases) {
    auto got = cleanTLS(Json::parse(c.in));
    // A null `want` asks for no object at all. In the other branch the assertion must come before
    // the result is dereferenced, since reading an empty optional is undefined.
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(base::Dump(*got), compact(c.want)) << c.in;
    }
  }
}

TEST(CleanOutbound, OtherTypes) {
  struct Case {
    const char* type;
    std::string in, want;
  };
  // Zero is a value and not an absence, so "up_mbps":0 is kept where a null "down_mbps" vanishes.
  // Copied values keep their shape: a string "alpn" does not become an array. TUIC may lack a
  // password, so an empty one is just dropped. The last two cases have no password either, yet
  // report the method, which is therefore checked first.
  const std::vector<Case> cases = {
      {"hysteria2",
       R"({"type":"hysteria2","server":"h","server_port":1,"password":"p","up_mbps":0,"down_mbps":null,)"
       R"("obfs":{"type":"salamander","password":"o"},"tls":{"reality":{"short_id":"1"},"utls":{"enabled":true}}})",
       compact(R"({"type":"hysteria2","server":"h","server_port":1,"password":"p","up_mbps":0,)"
               R"("obfs":{"type":"salamander","password":"o"},"tls":{"enabled":true,)"
               R"("reality":{"enabled":true,"short_id":"1"},"utls":{"enabled":true}}})")},
      {"hysteria2", R"({"type":"hysteria2","server":"h","server_port":1,"password":"p"})",
       "error: hysteria2 outbound lacks tls"},
      {"tuic", R"({"type":"tuic","server":"t","server_port":1,"uuid":"u","tls":[]})", "error: tuic outbound lacks tls"},
      {"tuic",
       R"({"type":"tuic","server":"t","server_port":1,"uuid":"u","password":"","congestion_control":"bbr",)"
       R"("udp_relay_mode":"quic","zero_rtt_handshake":true,"tls":{"alpn":"h3"}})",
       compact(R"({"type":"tuic","server":"t","server_port":1,"uuid":"u","congestion_control":"bbr",)"
               R"("udp_relay_mode":"quic","tls":{"enabled":true,"alpn":"h3"}})")},
      {"shadowsocks",
       R"({"type":"shadowsocks","server":"s","server_port":1,"method":"m","password":"p","plugin":"obfs-local",)"
       R"("plugin_opts":"obfs=http","tls":{"enabled":true}})",
       compact(
           R"({"type":"shadowsocks","server":"s","server_port":1,"method":"m","password":"p","plugin":"obfs-local",)"
           R"("plugin_opts":"obfs=http"})")},
      {"shadowsocks", R"({"type":"shadowsocks","server":"s","server_port":1,"method":""})",
       "error: shadowsocks outbound lacks method"},
      {"shadowsocks", R"({"type":"shadowsocks","server":"s","server_port":1,"method":["m"]})",
       "error: shadowsocks outbound lacks method"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.type, c.in), c.want) << c.in;
}

TEST(Tables, ProtoOfTypeAndLabelOf) {
  // Types and labels are separate sets of names. "vless" is a type with the label "vless-reality",
  // and passing that label back as a type gives "" instead of itself.
  EXPECT_EQ(protoOfType("vless"), "vless-reality");
  EXPECT_EQ(protoOfType("hysteria2"), "hysteria2");
  EXPECT_EQ(protoOfType("tuic"), "tuic");
  EXPECT_EQ(protoOfType("shadowsocks"), "shadowsocks");
  EXPECT_EQ(protoOfType("vless-reality"), "");
  EXPECT_EQ(protoOfType("direct"), "");
  EXPECT_EQ(labelOf(""), "unknown");
  EXPECT_EQ(labelOf("tuic"), "tuic");
}

// The frame shared by every document; @IFACE@, @DNS@ and @OUTBOUNDS@ are filled in.
const std::string kFrame = R"({
  "dns": {
    "final": "dns-tunnel",
    "servers": [
      {
        "detour": "proxy",
        "path": "/dns-query",
        "server": "@DNS@",
        "server_port": 443,
        "tag": "dns-tunnel",
        "type": "https"
      },
      {
        "tag": "dns-bootstrap",
        "type": "local"
      }
    ],
    "strategy": "prefer_ipv4"
  },
  "inbounds": [
    {
      "address": [
        "172.19.0.1/30",
        "fdfe:dcba:9876::1/126"
      ],
      "auto_route": true,
      "interface_name": "@IFACE@",
      "mtu": 1400,
      "route_exclude_address": [
        "10.0.0.0/8",
        "172.16.0.0/12",
        "192.168.0.0/16",
        "169.254.0.0/16",
        "fc00::/7",
        "fe80::/10"
      ],
      "stack": "system",
      "strict_route": true,
      "tag": "tun-in",
      "type": "tun"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": true
  },
  "outbounds": [
@OUTBOUNDS@
    {
      "tag": "direct",
      "type": "direct"
    }
  ],
  "route": {
    "auto_detect_interface": true,
    "default_domain_resolver": {
      "server": "dns-bootstrap",
      "strategy": "prefer_ipv4"
    },
    "final": "proxy",
    "rules": [
      {
        "action": "sniff"
      },
      {
        "action": "hijack-dns",
        "protocol": "dns"
      },
      {
        "action": "route",
        "ip_is_private": true,
        "outbound": "direct"
      }
    ]
  }
})";

// The only outbound of a document carries the tag "proxy" directly, because the frame's DNS detour
// and final route both refer to that name. The text ends with a comma since the frame's "direct"
// outbound follows it, and it starts with the indentation of that nesting level because documents
// are compared byte for byte.
const std::string kVlessProxy = R"(    {
      "domain_resolver": "dns-bootstrap",
      "flow": "xtls-rprx-vision",
      "packet_encoding": "xudp",
      "server": "vpn.example.net",
      "server_port": 443,
      "tag": "proxy",
      "tls": {
        "enabled": true,
        "reality": {
          "enabled": true,
          "public_key": "pk",
          "short_id": "ab"
        },
        "server_name": "www.example.com",
        "utls": {
          "enabled": true,
          "fingerprint": "chrome"
        }
      },
      "type": "vless",
      "uuid": "u-1"
    },)";

// Gives the exact text Build should return. The defaults are the interface name and DNS server
// that Build falls back to, so most tests pass only the outbounds.
std::string document(const std::string& outbounds, const std::string& iface = "marvek0",
                     const std::string& dns = "1.1.1.1") {
  std::string d = kFrame;
  // The first pair sets the element type for the two braced ones after it. Each marker occurs once
  // in the frame, so replacing the first hit is enough, and a marker that is missing makes replace
  // throw instead of passing unnoticed.
  for (auto [key, value] : {std::pair{"@IFACE@", iface}, {"@DNS@", dns}, {"@OUTBOUNDS@", outbounds}}) {
    d.replace(d.find(key), std::string(key).size(), value);
  }
  return d;
}

// The port is written as 443.0 on purpose: the tests that expect kVlessProxy then also prove that
// it reaches the document as 443.
const Candidate kVlessCandidate{"vless-reality", payload({vless(R"("flow":"xtls-rprx-vision","server_port":443.0)")})};

TEST(Build, OneCandidate) {
  Built b = Build({kVlessCandidate}, "", "", "");
  ASSERT_TRUE(b.err.ok()) << b.err.text();
  // Comparing the raw text instead of parsed JSON also fixes key order, indentation and number
  // form.
  EXPECT_EQ(b.document, document(kVlessProxy));
  EXPECT_EQ(b.labels, std::vector<std::string>{"vless-reality"});
  EXPECT_TRUE(b.skipped.empty());
}

TEST(Build, ThreeCandidatesSecondUnusable) {
  // The number in a tag counts the outbounds used, not the candidates given: the third candidate
  // becomes "shadowsocks-2" because the second was skipped. Its empty label is filled in from the
  // outbound's type. The "up_mbps" of 100.0 must come out as 100.
  std::vector<Candidate> candidates = {
      {"hysteria2",
       payload({R"({"type":"hysteria2","server":"h.example.net","server_port":8443,"password":"hp","up_mbps":100.0,)"
                R"("tls":{"alpn":["h3"],"server_name":"h.example.net"}})"})},
      {"tuic", payload({R"({"type":"tuic","server":"t","server_port":443,"uuid":"u"})"})},
      {"", payload({kSS})},
  };
  Built b = Build(candidates, "", "", "");
  ASSERT_TRUE(b.err.ok()) << b.err.text();
  // With two or more outbounds the tag "proxy" moves to a URL-test group that lists their tags, so
  // the rest of the frame stays the same as for a single outbound.
  EXPECT_EQ(b.document, document(R"(    {
      "domain_resolver": "dns-bootstrap",
      "password": "hp",
      "server": "h.example.net",
      "server_port": 8443,
      "tag": "hysteria2-1",
      "tls": {
        "alpn": [
          "h3"
        ],
        "enabled": true,
        "server_name": "h.example.net"
      },
      "type": "hysteria2",
      "up_mbps": 100
    },
    {
      "domain_resolver": "dns-bootstrap",
      "method": "2022-blake3-aes-128-gcm",
      "password": "sp",
      "server": "s.example.net",
      "server_port": 8388,
      "tag": "shadowsocks-2",
      "type": "shadowsocks"
    },
    {
      "interval": "3m",
      "outbounds": [
        "hysteria2-1",
        "shadowsocks-2"
      ],
      "tag": "proxy",
      "tolerance": 50,
      "type": "urltest",
      "url": "https://www.gstatic.com/generate_204"
    },)"));
  EXPECT_EQ(b.labels, (std::vector<std::string>{"hysteria2", "shadowsocks"}));
  EXPECT_EQ(b.skipped, std::vector<std::string>{"tuic: tuic outbound lacks tls"});
}

// Tags have to differ or the group could not name its members. The second candidate gets the same
// label from its type, and the number is what keeps the two tags apart.
TEST(Build, SameLabelTwiceIsNumberedInOrder) {
  Candidate second{"", payload({vless(R"("server":"b.example.net")")})};
  Built b = Build({kVlessCandidate, second}, "", "", "");
  ASSERT_TRUE(b.err.ok()) << b.err.text();
  Json doc = Json::parse(b.document);
  EXPECT_EQ(doc["outbounds"][0]["tag"], "vless-reality-1");
  EXPECT_EQ(doc["outbounds"][1]["tag"], "vless-reality-2");
  EXPECT_EQ(doc["outbounds"][2]["outbounds"], Json::parse(R"(["vless-reality-1","vless-reality-2"])"));
  EXPECT_EQ(b.labels, (std::vector<std::string>{"vless-reality", "vless-reality"}));
}

TEST(Build, EmptyLabelSkipReason) {
  // Two of the three candidates fail, which leaves one outbound: it is tagged "proxy" without a
  // number and no group is made, exactly as if it had been given alone. Skip reasons keep the
  // order of the candidates, and "unknown" stands in only for an empty label, not for an
  // unsupported one such as "vless".
  Built b = Build({{"", "[]"}, kVlessCandidate, {"vless", ""}}, "", "", "");
  ASSERT_TRUE(b.err.ok()) << b.err.text();
  EXPECT_EQ(b.document, document(kVlessProxy));
  EXPECT_EQ(b.skipped, (std::vector<std::string>{
                           "unknown: unreadable profile: json: cannot unmarshal array into value of type profile",
                           "vless: transport not supported by sing-box"}));
}

TEST(Build, DNSServerAndInterfaceInputs) {
  struct Case {
    std::string iface, dns, wantIface, wantDNS;
  };
  // Only a bare address literal is taken; a host name, a leading space or an added port falls back
  // to the default instead of causing an error. The case with the NUL passes its length of 15 (10
  // for the address, 1 for the NUL, 4 for "junk") because a plain literal would end at the NUL.
  // Code that handed the text on as a C string would wrongly accept it.
  const std::vector<Case> cases = {
      {"", "192.0.2.53", "marvek0", "192.0.2.53"},
      {"", "2001:db8::53", "marvek0", "2001:db8::53"},
      {"", "dns.example.net", "marvek0", "1.1.1.1"},
      {"", "", "marvek0", "1.1.1.1"},
      {"", " 192.0.2.53", "marvek0", "1.1.1.1"},
      {"", "192.0.2.53:53", "marvek0", "1.1.1.1"},
      {"", std::string("192.0.2.53\0junk", 15), "marvek0", "1.1.1.1"},  // no text after a NUL
      {"tun7", "", "tun7", "1.1.1.1"},
  };
  for (const Case& c : cases) {
    Built b = Build({kVlessCandidate}, c.iface, c.dns, "");
    ASSERT_TRUE(b.err.ok()) << b.err.text();
    EXPECT_EQ(b.document, document(kVlessProxy, c.wantIface, c.wantDNS)) << c.iface << " " << c.dns;
  }
}

TEST(Build, LogLevelInput) {
  // Only an empty level is replaced by the default, so a given one must reach the document.
  Built b = Build({kVlessCandidate}, "", "", "debug");
  EXPECT_EQ(Json::parse(b.document)["log"]["level"], "debug");
}

TEST(Build, AMarkBecomesTheCoresRoutingMarkAndNoneLeavesTheDocumentAsItWas) {
  Built plain = Build({kVlessCandidate}, "", "", "", 0);
  EXPECT_EQ(plain.document, document(kVlessProxy));
  Built marked = Build({kVlessCandidate}, "", "", "", 0x6d76);
  Json doc = Json::parse(marked.document);
  EXPECT_EQ(doc["route"]["default_mark"], 0x6d76);
  // Taking the one added key out and writing the rest with an indent of 2, the document's own
  // layout, must give the unmarked text back. That catches a mark that alters any other part.
  doc["route"].erase("default_mark");
  EXPECT_EQ(base::Dump(doc, 2), plain.document) << "nothing else changes";
}

TEST(Build, NoUsableCandidates) {
  // No candidates at all is the same error as only unusable ones; the difference is that there is
  // no skip reason to report.
  Built none = Build({}, "", "", "");
  EXPECT_TRUE(base::Is(none.err, ErrNoSupportedTransport));
  EXPECT_EQ(none.err.text(), "none of the server's transports is supported by this client");
  EXPECT_TRUE(none.document.empty());
  EXPECT_TRUE(none.skipped.empty());

  // Both payloads can be read but hold no outbounds, so a top-level null gives the same reason as
  // {} and is not "unreadable". The skip reasons are still filled in beside the error, which lets
  // the caller say why nothing worked.
  Built bad = Build({{"tuic", "{}"}, {"hysteria2", "null"}}, "", "", "");
  EXPECT_TRUE(base::Is(bad.err, ErrNoSupportedTransport));
  EXPECT_TRUE(bad.document.empty());
  EXPECT_TRUE(bad.labels.empty());
  EXPECT_EQ(bad.skipped, (std::vector<std::string>{"tuic: profile has no supported outbound",
                                                   "hysteria2: profile has no supported outbound"}));
}

// Outbounds the core would refuse, and with them the whole document, are skipped so the good
// candidate beside them still connects, alone in the document as if they were not there.
TEST(Build, OutboundsTheCoreRefusesAreSkipped) {
  const std::string reality = R"("reality":{"enabled":true,"public_key":"pk","short_id":"ab"})";
  // This text leaves both the tls object and the outbound open, so a case adds its "utls" and then
  // closes two braces. The three bases below it leave only the outbound open.
  const std::string vlessBase = R"({"type":"vless","server":"v","server_port":443,"uuid":"u","tls":{)" + reality;
  const std::string hy2Base = R"({"type":"hysteria2","server":"h","server_port":8443,"password":"p")";
  const std::string tuicBase = R"({"type":"tuic","server":"t","server_port":443)";
  const std::string ssBase = R"({"type":"shadowsocks","server":"s","server_port":8388,"method":"aes-128-gcm")";
  struct Case {
    std::string protocol, outbound, reason;
  };
  const std::string noUTLS = "vless outbound has Reality without enabled utls";
  // The fingerprint default fills in for an absent "utls" but does not repair one that is present,
  // so "enabled" must be the boolean true: the string "true", an empty array or a missing
  // "enabled" is refused. Speeds must fit a signed 64-bit integer: 9223372036854775808 is 2^63,
  // one too many, and 1e300 is whole but far too large.
  const std::vector<Case> cases = {
      {"vless-reality", vlessBase + R"(,"utls":{"enabled":false,"fingerprint":"chrome"}}})", noUTLS},
      {"vless-reality", vlessBase + R"(,"utls":{"fingerprint":"chrome"}}})", noUTLS},
      {"vless-reality", vlessBase + R"(,"utls":{"enabled":"true"}}})", noUTLS},
      {"vless-reality", vlessBase + R"(,"utls":true}})", noUTLS},
      {"vless-reality", vlessBase + R"(,"utls":"chrome"}})", noUTLS},
      {"vless-reality", vlessBase + R"(,"utls":[]}})", noUTLS},
      // QUIC types get no uTLS default, so their Reality needs one of the payload's own.
      {"hysteria2", hy2Base + R"(,"tls":{)" + reality + "}}", "hysteria2 outbound has Reality without enabled utls"},
      {"tuic", tuicBase + R"(,"uuid":"u","tls":{"utls":{"enabled":false},)" + reality + "}}",
       "tuic outbound has Reality without enabled utls"},
      {"hysteria2", hy2Base + R"(,"up_mbps":100.5,"tls":{}})", "hysteria2 outbound's up_mbps is not a whole number"},
      {"hysteria2", hy2Base + R"(,"up_mbps":100,"down_mbps":0.5,"tls":{}})",
       "hysteria2 outbound's down_mbps is not a whole number"},
      {"hysteria2", hy2Base + R"(,"up_mbps":"100","tls":{}})", "hysteria2 outbound's up_mbps is not a whole number"},
      {"hysteria2", hy2Base + R"(,"down_mbps":true,"tls":{}})", "hysteria2 outbound's down_mbps is not a whole number"},
      {"hysteria2", hy2Base + R"(,"up_mbps":1e300,"tls":{}})", "hysteria2 outbound's up_mbps is not a whole number"},
      {"hysteria2", hy2Base + R"(,"up_mbps":9223372036854775808,"tls":{}})",
       "hysteria2 outbound's up_mbps is not a whole number"},
      {"tuic", tuicBase + R"(,"password":"p","tls":{}})", "tuic outbound lacks uuid"},
      {"tuic", tuicBase + R"(,"uuid":"","tls":{}})", "tuic outbound lacks uuid"},
      {"tuic", tuicBase + R"(,"uuid":null,"tls":{}})", "tuic outbound lacks uuid"},
      {"tuic", tuicBase + R"(,"uuid":7,"tls":{}})", "tuic outbound lacks uuid"},
      {"shadowsocks", ssBase + "}", "shadowsocks outbound lacks password"},
      {"shadowsocks", ssBase + R"(,"password":""})", "shadowsocks outbound lacks password"},
      {"shadowsocks", ssBase + R"(,"password":null})", "shadowsocks outbound lacks password"},
      {"shadowsocks", ssBase + R"(,"password":1234})", "shadowsocks outbound lacks password"},
      {"shadowsocks", ssBase + R"(,"password":"p","plugin":"obfs-local","plugin_opts":{"obfs":"http"}})",
       "shadowsocks outbound's plugin_opts is not a string"},
      {"shadowsocks", ssBase + R"(,"password":"p","plugin_opts":["obfs=http"]})",
       "shadowsocks outbound's plugin_opts is not a string"},
      {"shadowsocks", ssBase + R"(,"password":"p","plugin_opts":1})",
       "shadowsocks outbound's plugin_opts is not a string"},
      {"", ssBase + R"(,"password":"p","plugin_opts":false})", "shadowsocks outbound's plugin_opts is not a string"},
  };
  for (const Case& c : cases) {
    const Candidate bad{c.protocol, payload({c.outbound})};
    // The bad candidate stands on both sides of the good one, so the test shows that a skip
    // neither stops the loop nor shifts the tag of what follows. Equal reasons are not merged,
    // hence the same text twice.
    Built b = Build({bad, kVlessCandidate, bad}, "", "", "");
    ASSERT_TRUE(b.err.ok()) << c.outbound << ": " << b.err.text();
    EXPECT_EQ(b.document, document(kVlessProxy)) << c.outbound;
    EXPECT_EQ(b.labels, std::vector<std::string>{"vless-reality"}) << c.outbound;
    // The reason carries the label the candidate asked for, not the type found in its payload; the
    // last case has an empty label and so expects "unknown: " in front.
    const std::string why = labelOf(c.protocol) + ": " + c.reason;
    EXPECT_EQ(b.skipped, (std::vector<std::string>{why, why})) << c.outbound;
  }
}

// The edges of those refusals that the core accepts are written as before.
TEST(CleanOutbound, NearRefusalsStillWritten) {
  struct Case {
    const char* type;
    std::string in, want;
  };
  // The limits seen from the accepted side: 9223372036854775807 is 2^63 - 1, the largest speed
  // that fits, and a negative whole number passes too. It stays -5.0 here because cleanOutbound
  // only copies it; fractions of whole numbers are removed later, when Build makes the document.
  // The Shadowsocks case passes without a password because its method is "none", and its empty
  // "plugin_opts" is dropped.
  const std::vector<Case> cases = {
      // A null or empty utls is not copied, so the default takes its place.
      {"vless", R"({"type":"vless","server":"v","server_port":1,"uuid":"u","tls":{"utls":"","reality":{}}})",
       compact(R"({"type":"vless","server":"v","server_port":1,"uuid":"u","packet_encoding":"xudp",)"
               R"("tls":{"enabled":true,"reality":{"enabled":true},"utls":{"enabled":true,"fingerprint":"chrome"}}})")},
      // Without Reality a disabled utls is the core's plain TLS.
      {"hysteria2",
       R"({"type":"hysteria2","server":"h","server_port":1,"up_mbps":-5.0,"down_mbps":9223372036854775807,)"
       R"("tls":{"utls":{"enabled":false}}})",
       compact(R"({"type":"hysteria2","server":"h","server_port":1,"up_mbps":-5.0,"down_mbps":9223372036854775807,)"
               R"("tls":{"enabled":true,"utls":{"enabled":false}}})")},
      {"tuic",
       R"({"type":"tuic","server":"t","server_port":1,"uuid":"u","tls":{"utls":{"enabled":true},"reality":{}}})",
       compact(R"({"type":"tuic","server":"t","server_port":1,"uuid":"u",)"
               R"("tls":{"enabled":true,"reality":{"enabled":true},"utls":{"enabled":true}}})")},
      {"shadowsocks", R"({"type":"shadowsocks","server":"s","server_port":1,"method":"none","plugin_opts":""})",
       compact(R"({"type":"shadowsocks","server":"s","server_port":1,"method":"none"})")},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.type, c.in), c.want) << c.in;
}

// Payload numbers keep their value; whole ones lose their fraction at any depth.
TEST(Build, NumbersInCopiedValues) {
  // "plugin" carries the test data because an arbitrary nested value is copied through it. The
  // list sits two levels down, so a conversion applied only to top-level fields would fail.
  Candidate c{"", payload({R"({"type":"shadowsocks","server":"s","server_port":1,"method":"m",)"
                           R"("password":"p","plugin":{"a":[2.0,2.5,-0.0,1e300,9007199254740993,1e-7]}})"})};
  Built b = Build({c}, "", "", "");
  ASSERT_TRUE(b.err.ok()) << b.err.text();
  Json opts = Json::parse(b.document)["outbounds"][0]["plugin"];
  // 2.0 and -0.0 become 2 and 0, and 2.5 stays. 1e300 is whole but fits no 64-bit integer, so it
  // remains a floating-point number. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // it survives only if integers never pass through one.
  EXPECT_EQ(base::Dump(opts), R"({"a":[2,2.5,0,1e+300,9007199254740993,1e-07]})");
}

}  // namespace
}  // namespace marvek::singbox
