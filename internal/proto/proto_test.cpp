/*
 * Pins the wire form of the control envelope by comparing encoded text character for character and
 * by feeding literal lines to the decoders. The checks go from the error record alone, through
 * requests and responses in both directions, to Reply, whose Encode supplies the text that a
 * response carries as its data. Thrower and Record steer Reply::Of into its two conversion
 * branches. The tests share no variables, so they can run in any order.
 */
#include "internal/proto/proto.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace marvek::proto {
namespace {

TEST(ErrorTest, TextIsMessageOrCode) {
  EXPECT_EQ(MakeError("NOT_LOGGED_IN", "not signed in").Text(), "not signed in");
  EXPECT_EQ(MakeError("NOT_LOGGED_IN", "").Text(), "NOT_LOGGED_IN");
}

// Prefix changes the printed text but must keep the record reachable. An error made from plain
// text holds no record, and As answers null for it instead of an empty Error.
TEST(ErrorTest, FoundThroughWrapping) {
  base::Error err = ToError(MakeError("DEVICE_PAUSED", "paused", R"({"device_limit":2})"));
  EXPECT_EQ(err.text(), "paused");
  base::Error wrapped = base::Prefix("connect: ", err);
  const Error* rec = base::As<Error>(wrapped);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(*rec, MakeError("DEVICE_PAUSED", "paused", R"({"device_limit":2})"));
  EXPECT_EQ(base::As<Error>(base::Error::New("plain")), nullptr);
}

// Compares whole strings because key order and spacing are part of what is tested. A raw member
// that went through a double would lose its spelling: 1.50 would come back as 1.5.
TEST(EnvelopeTest, EncodesKeysInOrderAndCompact) {
  struct Case {
    Response resp;
    std::string want;
  };
  const Case cases[] = {
      {{true, R"({"version":"1.9.2"})", std::nullopt}, R"({"ok":true,"data":{"version":"1.9.2"}})"},
      {{true, "", std::nullopt}, R"({"ok":true})"},
      // Raw values lose white space between tokens, and nothing else.
      {{true, "{ \"a\" : [1.50, 1e3,\n\"x y\"] }", std::nullopt}, R"({"ok":true,"data":{"a":[1.50,1e3,"x y"]}})"},
      {{false, "", MakeError("NO_LOGIN_IN_PROGRESS", "no sign-in in progress")},
       R"({"ok":false,"error":{"code":"NO_LOGIN_IN_PROGRESS","message":"no sign-in in progress"}})"},
      {{false, "", MakeError("DEVICE_PAUSED", "paused", R"({"device_limit": 2})")},
       R"({"ok":false,"error":{"code":"DEVICE_PAUSED","message":"paused","data":{"device_limit":2}}})"},
      {{false, "", MakeError("X", "quote \" and\nnewline")},
       R"({"ok":false,"error":{"code":"X","message":"quote \" and\nnewline"}})"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = EncodeResponse(c.resp);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }

  base::Result<std::string> req = EncodeRequest({"status", ""});
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(*req, R"({"cmd":"status"})");
  req = EncodeRequest({"connect", R"({"country": "DE"})"});
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(*req, R"({"cmd":"connect","args":{"country":"DE"}})");
}

// Each line breaks a different raw member: the response's data, the data inside its error, the
// request's args. "1 2" holds two valid values, so the encoder must also check that nothing
// follows the first.
TEST(EnvelopeTest, InvalidRawValueFailsEncoding) {
  EXPECT_FALSE(EncodeResponse({true, "{nope", std::nullopt}).ok());
  EXPECT_FALSE(EncodeResponse({false, "", MakeError("X", "y", "[1,")}).ok());
  EXPECT_FALSE(EncodeRequest({"connect", "1 2"}).ok());
}

TEST(EnvelopeTest, DecodesRequests) {
  struct Case {
    std::string line;
    bool ok;
    std::string cmd, args;
  };
  const Case cases[] = {
      {"{\"cmd\":\"ping\"}\n", true, "ping", ""},
      {R"({"cmd":"status","extra":1})", true, "status", ""},
      {R"({"args": {"country" : "DE"}, "cmd":"connect"})", true, "connect", R"({"country":"DE"})"},
      {R"({"cmd":"x","args":null})", true, "x", ""},
      {R"({"cmd":""})", false, "", ""},
      {R"({"args":{}})", false, "", ""},
      {R"({"cmd":5})", false, "", ""},
      {"[]", false, "", ""},
      {"\"ping\"", false, "", ""},
      {"null", false, "", ""},
      {"ping", false, "", ""},
      {R"({"cmd":"a"} {"cmd":"b"})", false, "", ""},
      // Numbers beyond a double's range are valid JSON; "args" stays raw, tokens unchanged.
      {R"({"cmd":"ping","args":1e999})", true, "ping", "1e999"},
      {R"({"cmd":"autoconnect","args":{"enabled": 1e5000}})", true, "autoconnect", R"({"enabled":1e5000})"},
      {R"({"cmd":"a\u0062c","cmd":"last"})", true, "last", ""},
      {R"({"cmd":"x","args":[1,]})", false, "", ""},
      {R"({"cmd":"x","args":01})", false, "", ""},
      {"{\"cmd\":\"x\u0001\"}", false, "", ""},
  };
  for (const auto& c : cases) {
    base::Result<Request> r = DecodeRequest(c.line);
    ASSERT_EQ(r.ok(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(r->cmd, c.cmd) << c.line;
    EXPECT_EQ(r->args, c.args) << c.line;
  }
}

// A parser that recursed once per bracket would need 200000 nested calls here and could crash the
// whole test program, so the depth has to be refused before that point.
TEST(EnvelopeTest, RefusesDeepNestingInsteadOfOverflowingTheStack) {
  const int depth = 200000;
  std::string deep = R"({"cmd":"x","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_FALSE(DecodeRequest(deep).ok());
  // Brackets inside strings do not count.
  EXPECT_TRUE(DecodeRequest(R"({"cmd":")" + std::string(depth, '[') + "\"}").ok());
}

TEST(EnvelopeTest, DecodesResponses) {
  base::Result<Response> r = DecodeResponse(R"({"ok":true,"data":{"version":"1.9.2"},"more":[1]})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->data, R"({"version":"1.9.2"})");
  EXPECT_FALSE(r->error);

  r = DecodeResponse(R"({"ok":false,"error":{"code":"DEVICE_PAUSED","message":"m","data":{"device_limit":2}}})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok);
  ASSERT_TRUE(r->error);
  EXPECT_EQ(*r->error, MakeError("DEVICE_PAUSED", "m", R"({"device_limit":2})"));

  // A failure without an error record still decodes, so a caller has to test error before
  // dereferencing it.
  r = DecodeResponse(R"({"ok":false})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->error);

  EXPECT_FALSE(DecodeResponse(R"({"ok":"yes"})").ok());
  EXPECT_FALSE(DecodeResponse(R"({"ok":false,"error":"boom"})").ok());
  EXPECT_FALSE(DecodeResponse("not json").ok());
}

TEST(EnvelopeTest, DecodesResponseDataAsAValue) {
  struct Case {
    std::string line;
    base::Json data;
  };
  for (const Case& c : {Case{R"({"ok":true,"data":{"version":"1.9.2","n":[1,2.5]}})",
                             base::Json::parse(R"({"version":"1.9.2","n":[1,2.5]})")},
                        Case{R"({"ok":true,"data":"text"})", base::Json("text")},
                        Case{R"({"ok":true,"data":null})", base::Json()}, Case{R"({"ok":true})", base::Json()}}) {
    SCOPED_TRACE(c.line);
    // Starts with a value so that the rows with null or no data prove that DecodeResponse
    // overwrites it with null.
    base::Json data = "left over";
    base::Result<Response> r = DecodeResponse(c.line, &data);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->data, "");
    EXPECT_EQ(data, c.data);
  }
  base::Json data;
  EXPECT_FALSE(DecodeResponse(R"({"ok":"yes","data":{}})", &data).ok());
  EXPECT_FALSE(DecodeResponse(R"([{"data":1}])", &data).ok());
}

// Has no ToJson, so Reply::Of takes its nlohmann branch and reaches the to_json below through
// argument-dependent lookup, which needs both in the same namespace.
struct Thrower {};
void to_json(base::OJson&, const Thrower&) { throw std::runtime_error("cannot convert"); }

struct Record {
  int n = 0;
};
base::OJson ToJson(const Record& r) { return base::OJson{{"n", r.n}}; }

TEST(ReplyTest, HoldsExactlyOneOfResultOrError) {
  Reply fail = MakeError("BUSY", "busy");
  EXPECT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().code, "BUSY");

  Reply json = base::OJson{{"version", "1.9.2"}};
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json.Encode(), R"({"version":"1.9.2"})");

  EXPECT_EQ(*Reply::Of(Record{7}).Encode(), R"({"n":7})");
  EXPECT_EQ(*Reply::Raw("[1, 2]").Encode(), "[1,2]");
  EXPECT_EQ(*Reply::Raw("").Encode(), "");

  // ok() tells only whether a control Error is held, so text that is not JSON shows up as a
  // failure when Encode runs, not when the Reply is made.
  base::Result<std::string> bad = Reply::Raw("{x").Encode();
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text(), "");
  bad = Reply::Of(Thrower{}).Encode();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "cannot convert");
}

}  // namespace
}  // namespace marvek::proto
