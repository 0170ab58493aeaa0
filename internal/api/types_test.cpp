/*
 * Pins down how panel errors are recognised, how strictly answers are read, and the exact text of
 * request bodies. Most tests run a table or list of inputs through one function and compare the
 * result with a literal. A base::Error is true when it holds a failure, so EXPECT_FALSE around a
 * reader means that reading succeeded, and ASSERT_FALSE stops the test before it looks at a record
 * that was not filled. The payload tests compare raw text, so spacing and number spelling in their
 * inputs matter.
 */
#include "internal/api/types.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/api/raw_json.h"
#include "internal/base/error.h"
#include "internal/base/json_text.h"

namespace marvek::api {
namespace {

// Leaves the device limit and device list at their defaults; the tests that need those go through
// ParseError.
Error E(int status, std::string code, std::string message) {
  Error e;
  e.Status = status;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return e;
}

Server WithStatus(std::string status) {
  Server s;
  s.Status = std::move(status);
  return s;
}

// The rows go down the order of choice: code with message, code alone, message alone, then the
// status. The status shows up in the text just when both strings are empty, even if it is 0.
TEST(ErrorText, FirstRuleThatApplies) {
  struct Case {
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {E(403, "DEVICE_OVER_LIMIT", "too many devices"), "DEVICE_OVER_LIMIT: too many devices"},
      {E(404, "DEVICE_NOT_FOUND", ""), "DEVICE_NOT_FOUND"},
      {E(401, "", "Unauthorized"), "Unauthorized"},
      {E(599, "", ""), "HTTP 599"},
      {E(0, "", ""), "HTTP 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want);
    // The wrapped error must read the same as the record, since callers further up see this text.
    EXPECT_EQ(c.err.ToError().text(), c.want);
  }
}

TEST(ErrorChain, FoundThroughWrapping) {
  const base::Error panel = E(404, "DEVICE_NOT_FOUND", "gone").ToError();
  // Two layers of prefix: the typed record has to be found below both, while the text grows on the
  // left.
  const base::Error wrapped = base::Prefix("refreshing: ", base::Prefix("calling: ", panel));
  ASSERT_TRUE(AsError(wrapped));
  EXPECT_EQ(AsError(wrapped)->Status, 404);
  EXPECT_EQ(wrapped.text(), "refreshing: calling: DEVICE_NOT_FOUND: gone");
  EXPECT_TRUE(HasCode(wrapped, "DEVICE_NOT_FOUND"));
  EXPECT_FALSE(HasCode(wrapped, "device_not_found"));
  EXPECT_TRUE(IsSessionEnded(wrapped));

  // The text equals a session-ending code, but there is no typed record behind it. Recognition
  // must go by the detail and not by the message.
  const base::Error plain = base::Error::New("DEVICE_NOT_FOUND");
  EXPECT_FALSE(AsError(plain));
  EXPECT_FALSE(HasCode(plain, "DEVICE_NOT_FOUND"));
  EXPECT_FALSE(IsSessionEnded(plain));
  // An empty error, meaning success, must be handled as well and match no code.
  EXPECT_FALSE(HasCode(base::Error(), "X"));
}

TEST(ErrorChain, SessionEndingCodes) {
  for (const char* code : {"DEVICE_REVOKED", "DEVICE_NOT_FOUND", "AUTH_REFRESH_REUSED", "DEVICE_TOKEN_MISMATCH",
                           "AUTH_INVALID_CREDENTIALS"}) {
    // Status 0 is what a locally made error has, so the code alone must be enough.
    EXPECT_TRUE(IsSessionEnded(E(0, code, "").ToError())) << code;
  }
  // Neither another code nor a status ends the session.
  for (const char* code : {"AUTH_TOKEN_EXPIRED", "DEVICE_OVER_LIMIT", "RATE_LIMITED", "", "device_revoked"}) {
    EXPECT_FALSE(IsSessionEnded(E(401, code, "").ToError())) << code;
  }
}

TEST(ParseError, EnvelopeRules) {
  // `code` and `text` are the expected results, and `devices` is the expected number of active
  // devices.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string code;
    std::string text;
    int deviceLimit;
    size_t devices;
  };
  // The third row is used again by index after the loop, so a row inserted before it would break
  // that check. In the fourth row the inner limit 5 and its one device both give way to the
  // missing top-level members, ending as 0 and 0. The flat body has no "error" member, so its own
  // code and message are ignored.
  const Case cases[] = {
      {"not json", 401, "<html>nope</html>", "", "Unauthorized", 0, 0},
      {"empty body, no reason phrase", 599, "", "", "HTTP 599", 0, 0},
      {"device limit at the top level", 403,
       R"({"error":{"code":"DEVICE_OVER_LIMIT","message":"plan allows 2"},"device_limit":2,
           "active_devices":[{"id":"d1","name":"laptop","platform":"linux","last_seen_at":"yesterday"}]})",
       "DEVICE_OVER_LIMIT", "DEVICE_OVER_LIMIT: plan allows 2", 2, 1},
      {"inner limit replaced by the missing top level", 403,
       R"({"error":{"code":"DEVICE_OVER_LIMIT","message":"m","device_limit":5,"active_devices":[{"id":"x"}]}})",
       "DEVICE_OVER_LIMIT", "DEVICE_OVER_LIMIT: m", 0, 0},
      {"code without message", 404, R"({"error":{"code":"DEVICE_NOT_FOUND"}})", "DEVICE_NOT_FOUND", "DEVICE_NOT_FOUND",
       0, 0},
      {"flat body yields no code", 429, R"({"code":"RATE_LIMITED","message":"slow down"})", "", "Too Many Requests", 0,
       0},
      {"null error", 500, R"({"error":null,"device_limit":3})", "", "Internal Server Error", 0, 0},
      {"error of the wrong type", 400, R"({"error":"bad"})", "", "Bad Request", 0, 0},
      {"inner member of the wrong type", 403, R"({"error":{"code":7}})", "", "Forbidden", 0, 0},
      {"top-level member of the wrong type", 403, R"({"error":{"code":"X"},"device_limit":"2"})", "", "Forbidden", 0,
       0},
      {"a list", 502, "[1,2]", "", "Bad Gateway", 0, 0},
      {"message only", 418, R"({"error":{"message":"short and stout"}})", "", "short and stout", 0, 0},
      {"empty inner object takes the reason phrase", 401, R"({"error":{}})", "", "Unauthorized", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = ParseError(c.status, c.body);
    // The status comes from the argument in each row, whether or not the body could be decoded.
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.DeviceLimit, c.deviceLimit);
    EXPECT_EQ(e.ActiveDevices.size(), c.devices);
  }
  const Error limit = ParseError(403, cases[2].body);
  // Stops here if the list is not exactly one long, because the next lines index into it.
  ASSERT_EQ(limit.ActiveDevices.size(), 1u);
  EXPECT_EQ(limit.ActiveDevices[0].ID, "d1");
  EXPECT_EQ(limit.ActiveDevices[0].LastSeenAt, "yesterday");  // kept as text
}

TEST(ServerOnline, EmptyOrOnlineInAnyCase) {
  for (const char* s : {"", "online", "ONLINE", "Online", "oNLINE"}) EXPECT_TRUE(WithStatus(s).Online()) << s;
  // Apart from letter case the match is exact: neither a trailing space nor a missing last letter
  // is forgiven.
  for (const char* s : {"offline", "maintenance", "online ", "onlin"}) EXPECT_FALSE(WithStatus(s).Online()) << s;
}

TEST(DecodeConfig, TimesTypesAndServerID) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // Null and absent are treated alike, but an empty string is not a time and fails. A top-level
  // null passes where a top-level list does not. The truncated row fails in the parser, before any
  // member is read.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"null", "null", true},
      {"null members stay empty", R"({"expires_at":null,"server":null,"candidates":null,"profile":null})", true},
      {"times", R"({"generated_at":"2024-05-01T10:00:00.5+02:00","expires_at":"2024-05-02T10:00:00Z"})", true},
      {"empty time", R"({"expires_at":""})", false},
      {"not a time", R"({"expires_at":"tomorrow"})", false},
      {"time of the wrong type", R"({"expires_at":17})", false},
      {"negative revision", R"({"revision":-1})", false},
      {"fractional revision", R"({"revision":1.5})", false},
      {"server not an object", R"({"server":"srv"})", false},
      {"candidates not a list", R"({"candidates":{}})", false},
      {"candidate protocol of the wrong type", R"({"candidates":[{"protocol":1}]})", false},
      {"fallback not a bool", R"({"fallback_used":"no"})", false},
      {"a list", "[]", false},
      {"truncated", R"({"server":{"id":"a")", false},
  };
  for (const Case& c : cases) {
    // A new Config for each row, so nothing read from an earlier body can affect the outcome.
    Config cfg;
    EXPECT_EQ(DecodeConfig(c.body, cfg).ok(), c.ok) << c.name;
  }

  Config cfg;
  // The revision is the largest uint64_t, 2^64 - 1. A detour through a signed integer or a double
  // would change it.
  ASSERT_FALSE(DecodeConfig(R"({"revision":18446744073709551615,"server":{"id":"srv-1","name":"A"},
                               "expires_at":"2024-05-02T10:00:00Z","fallback_used":true})",
                            cfg));
  EXPECT_EQ(cfg.Revision, 18446744073709551615u);
  EXPECT_EQ(cfg.ServerID(), "srv-1");
  // 2024-05-02 is day 19845 after the epoch: 19845 * 86400 + 10 * 3600 = 1714644000.
  EXPECT_EQ(cfg.ExpiresAt.Unix(), 1714644000);
  EXPECT_TRUE(cfg.GeneratedAt.IsZero());
  EXPECT_TRUE(cfg.FallbackUsed);

  // A numeric id, a server without an id and no server at all: decoding succeeds each time and the
  // id is just empty.
  for (const char* body : {R"({"server":{"id":42}})", R"({"server":{"name":"x"}})", "{}"}) {
    Config c;
    ASSERT_FALSE(DecodeConfig(body, c));
    EXPECT_EQ(c.ServerID(), "") << body;
  }
}

TEST(DecodeConfig, PayloadsKeptByteForByte) {
  // Odd spacing, "b" before "a", 1E2 and 100.0 are details that parsing and writing the value
  // again need not preserve.
  const std::string payload1 = R"({ "outbounds" : [ {"type":"vless", "port": 1E2, "x": 100.0 } ], "b":1, "a":2 })";
  // The string holds an escaped quote followed by a brace; a scan that took either at face value
  // would end the payload too early.
  const std::string payload2 = R"([1,  "two\"}", {"three":[]}])";
  const std::string body = "\n {\"profile\": {\"format\":\"sing-box\", \"payload\":" + payload1 +
                           "},\n \"candidates\" : [ {\"protocol\":\"hysteria2\",\"profile\":{\"payload\": " + payload2 +
                           " }}, {\"protocol\":\"tuic\"}, {\"profile\":{\"payload\":null}},"
                           " {\"profile\":{\"pay\\u006coad\":\"esc\", \"format\":\"f\"}} ] }\n";
  Config cfg;
  ASSERT_FALSE(DecodeConfig(body, cfg));
  EXPECT_EQ(cfg.Profile.Format, "sing-box");
  EXPECT_EQ(cfg.Profile.Payload, payload1);
  ASSERT_EQ(cfg.Candidates.size(), 4u);
  EXPECT_EQ(cfg.Candidates[0].Protocol, "hysteria2");
  EXPECT_EQ(cfg.Candidates[0].Profile.Payload, payload2);
  EXPECT_EQ(cfg.Candidates[1].Protocol, "tuic");
  EXPECT_EQ(cfg.Candidates[1].Profile.Payload, "");
  EXPECT_EQ(cfg.Candidates[2].Profile.Payload, "");          // null
  EXPECT_EQ(cfg.Candidates[3].Profile.Payload, R"("esc")");  // an escaped key still names the member
}

// Each candidate's payload comes from its own element, however many there are and however
// they are written.
TEST(DecodeConfig, PayloadsOfManyCandidates) {
  // Cycles through five shapes of JSON by i % 5, each carrying its index so that a mix-up between
  // candidates shows. For example, i = 7 gives a string with an escape in it and i = 8 gives the
  // number 8.50.
  const auto payload = [](size_t i) -> std::string {
    switch (i % 5) {
      case 0:
        return R"({ "type" : "hysteria2", "n": )" + std::to_string(i) + R"(, "x": 100.0, "e": 1E2 })";
      case 1:
        // The string contains closing brackets and an escaped quote, so element boundaries cannot
        // be found by counting brackets alone.
        return R"([ "]}\",", {"deep":[[)" + std::to_string(i) + R"(]]} ])";
      case 2:
        return R"("payload \u00e9 )" + std::to_string(i) + R"(")";
      case 3:
        // The trailing zero has to survive: 3.50 must not come back as 3.5.
        return std::to_string(i) + ".50";
      default:
        // Reuses the names the decoder searches for, one level too deep; a lookup that did not
        // stay at its own level would pick these up.
        return R"({"payload":{"profile":")" + std::to_string(i) + R"("},"candidates":[]})";
    }
  };
  const size_t n = 5000;
  std::string body = R"({"profile":{"payload":"top"},"candidates":[)";
  for (size_t i = 0; i < n; i++) {
    // Separators vary as well: a comma alone, or spaces and a newline around it when i is a
    // multiple of 3.
    if (i > 0) body += i % 3 == 0 ? " ,\n " : ",";
    // Even candidates have a space after the payload, which must not become part of it. Odd ones
    // close at once, so in the case of i = 3 the number 3.50 must end right at the brace.
    body += R"({"protocol":"p)" + std::to_string(i) + R"(", "profile" : {"format":"sing-box","payload": )" +
            payload(i) + (i % 2 == 0 ? " }}" : "}}");
  }
  body += "]}";
  Config cfg;
  ASSERT_FALSE(DecodeConfig(body, cfg));
  // A string payload keeps its quotes, because it is JSON text and not the decoded string.
  EXPECT_EQ(cfg.Profile.Payload, R"("top")");
  ASSERT_EQ(cfg.Candidates.size(), n);
  for (size_t i = 0; i < n; i++) {
    // The protocol comes from the parsed value and the payload from the raw text, so checking both
    // shows that the two walks stay in step. ASSERT ends the loop at the first mismatch instead of
    // reporting thousands.
    ASSERT_EQ(cfg.Candidates[i].Protocol, "p" + std::to_string(i));
    ASSERT_EQ(cfg.Candidates[i].Profile.Payload, payload(i)) << i;
  }
}

// The payload's presence is decided on the parsed value but its text comes from a separate scan.
// Both must settle on the same one of the repeated members.
TEST(DecodeConfig, RepeatedKeyKeepsTheLastLikeTheParser) {
  Config cfg;
  ASSERT_FALSE(DecodeConfig(R"({"profile":{"payload":{"a":1},"payload":{"b":2}}})", cfg));
  EXPECT_EQ(cfg.Profile.Payload, R"({"b":2})");
}

TEST(DecodeConfig, NestingLimit) {
  // Builds `depth` arrays inside each other, all empty, under a member of "server".
  auto nested = [](size_t depth) {
    return R"({"server":{"id":"s","deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  Config cfg;
  // The document and "server" add two levels.
  ASSERT_FALSE(DecodeConfig(nested(base::kMaxJsonDepth - 2), cfg));
  Config copy = cfg;  // deep values are copied with recursion: the limit keeps that safe
  EXPECT_EQ(copy.ServerID(), "s");
  // One level more than the case above, so the total is one over the limit; the parser refuses it
  // before the record is touched.
  EXPECT_EQ(DecodeConfig(nested(base::kMaxJsonDepth - 1), cfg).text(), "exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_FALSE(base::JsonNestsDeeperThan(R"(["[[[[\"[[[["])", 1));
  EXPECT_TRUE(base::JsonNestsDeeperThan("[[", 1));
}

TEST(RawJson, MembersAndElements) {
  // The "?" stands in for a missing member, so a failed lookup shows up as a plain mismatch. The
  // brace inside the string must not close the object.
  EXPECT_EQ(RawMember(R"({"a" : 1 , "b":[1, {"c":"}"}] })", "b").value_or("?"), R"([1, {"c":"}"}])");
  EXPECT_EQ(RawMember(R"({"a":1})", "z"), std::nullopt);
  EXPECT_EQ(RawMember("{}", "a"), std::nullopt);
  // A list has no members, so the lookup reports none, just as it does for an absent key.
  EXPECT_EQ(RawMember("[1]", "a"), std::nullopt);
  // The two backslashes are one escaped backslash, so the quote after them does close the string.
  EXPECT_EQ(RawMember(R"({"a":"x\\"})", "a").value_or("?"), R"("x\\")");
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(base::RawElements("[ 1 ,true, null ]"), (Views{"1", "true", "null"}));
  EXPECT_EQ(base::RawElements(R"([{"a":[1,"]"]},"x\",",[[]]])"), (Views{R"({"a":[1,"]"]})", R"("x\",")", "[[]]"}));
  // An empty list is a result with no elements, not the nullopt given for text that is not a list
  // or is never closed.
  EXPECT_EQ(base::RawElements("[ ]"), Views{});
  EXPECT_EQ(base::RawElements("{}"), std::nullopt);
  EXPECT_EQ(base::RawElements("[1"), std::nullopt);
  // The first three bytes are a UTF-8 byte order mark, which is removed together with the
  // whitespace.
  EXPECT_EQ(base::TrimJsonSpace("\xEF\xBB\xBF \t{}\r\n"), "{}");
}

TEST(Records, StrictReading) {
  Tokens t;
  // The unknown member "extra" is skipped whatever its type.
  EXPECT_FALSE(FromJson(base::Json::parse(R"({"access_token":"a","expires_in":600,"extra":[1]})"), t));
  EXPECT_EQ(t.AccessToken, "a");
  EXPECT_EQ(t.ExpiresIn, 600);
  // 600.0 is a whole number but is written as a fraction, and integer members do not accept that
  // form.
  EXPECT_TRUE(FromJson(base::Json::parse(R"({"expires_in":600.0})"), t));
  EXPECT_TRUE(FromJson(base::Json::parse(R"({"expires_in":"600"})"), t));

  Server s;
  EXPECT_TRUE(FromJson(base::Json::parse(R"({"load":12})"), s));  // a string on the wire
  EXPECT_TRUE(FromJson(base::Json::parse(R"({"protocols":"tuic"})"), s));
  EXPECT_TRUE(FromJson(base::Json::parse(R"({"protocols":[1]})"), s));
  // A null inside the list is no error; it stays as an empty string in its position, as the next
  // line checks.
  EXPECT_FALSE(FromJson(base::Json::parse(R"({"protocols":["tuic",null]})"), s));
  EXPECT_EQ(s.Protocols, (std::vector<std::string>{"tuic", ""}));

  ActivateResult a;
  // A wrong type deep inside one list element fails the record that contains the list.
  EXPECT_TRUE(FromJson(base::Json::parse(R"({"suspended":[{"id":3}]})"), a));
  EXPECT_FALSE(FromJson(base::Json::parse(R"({"device_id":"d","suspended":[{"id":"x","name":"n"}]})"), a));
  // Reading into the same record again leaves one device, because the list is rebuilt and not
  // appended to.
  ASSERT_EQ(a.Suspended.size(), 1u);
  EXPECT_EQ(a.Suspended[0].Name, "n");
}

TEST(Records, RequestBodiesInFieldOrder) {
  // Comparing whole strings checks the member order and the left-out members together.
  EXPECT_EQ(
      base::Dump(ToJson(Preference{"", "", "auto", "srv-1"})),
      R"({"preferred_region":"","preferred_country":"","preferred_protocol":"auto","preferred_node_id":"srv-1"})");
  EXPECT_EQ(base::Dump(ToJson(Preference{"", "", "auto", ""})),
            R"({"preferred_region":"","preferred_country":"","preferred_protocol":"auto"})");

  // Filled by position; the empty sixth value is the hardware id, which must be missing from the
  // text below.
  Registration reg{"key", "box", "linux", "1.9.2", "Debian 12", "", ClientCapabilities()};
  EXPECT_EQ(base::Dump(ToJson(reg)),
            R"({"device_key":"key","name":"box","platform":"linux","app_version":"1.9.2","os_version":"Debian 12",)"
            R"("capabilities":{"config_formats":["sing-box"],)"
            R"("protocols":["vless-reality","hysteria2","tuic","shadowsocks"]}})");
  reg.HardwareID = "hw";
  // Looks for a fragment that spans both neighbours, which proves the position of the optional
  // member and not just its presence.
  EXPECT_NE(base::Dump(ToJson(reg)).find(R"("os_version":"Debian 12","hardware_id":"hw","capabilities")"),
            std::string::npos);
}

}  // namespace
}  // namespace marvek::api
