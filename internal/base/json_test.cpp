/*
 * Pins down the JSON helpers' results and their exact error texts. Most cases go through Parse and
 * then a Reader chain, either by way of ReadTokens or on a record built in the test. The rest call
 * ParseJson, Dump and the UTF-8 functions directly, with broken, truncated or very deep input.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace marvek::base {
namespace {

// EXPECT does not stop the test, so a failed parse is recorded and a null value returned, which a
// Reader takes as an empty record.
Json Parse(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().text();
  return v.ok() ? *v : Json();
}

struct Tokens {
  std::string access;
  int64_t expiresIn = 0;
  bool fresh = false;
  double score = 0;
};

// Err() refers into the temporary Reader, so the error must be returned by value: the copy is made
// before the Reader is destroyed.
Error ReadTokens(const Json& v, Tokens& t) {
  return Reader(v, "Tokens")
      .Str("access_token", t.access)
      .Int("expires_in", t.expiresIn)
      .Bool("fresh", t.fresh)
      .Float("score", t.score)
      .Err();
}

TEST(Json, ReaderIsStrict) {
  const struct {
    std::string_view json;
    std::string_view err;  // empty: success
  } cases[] = {
      {R"({"access_token":"a","expires_in":600,"fresh":true,"score":1})", ""},
      {R"({"expires_in":600.0})", "json: cannot unmarshal number into field Tokens.expires_in of type int"},
      {R"({"expires_in":6e2})", "json: cannot unmarshal number into field Tokens.expires_in of type int"},
      {R"({"expires_in":"600"})", "json: cannot unmarshal string into field Tokens.expires_in of type int"},
      {R"({"expires_in":9223372036854775808})",
       "json: cannot unmarshal number into field Tokens.expires_in of type int"},
      {R"({"access_token":5})", "json: cannot unmarshal number into field Tokens.access_token of type string"},
      {R"({"fresh":"true"})", "json: cannot unmarshal string into field Tokens.fresh of type bool"},
      {R"({"score":"1"})", "json: cannot unmarshal string into field Tokens.score of type float64"},
      {R"({"access_token":[],"fresh":1})",
       "json: cannot unmarshal array into field Tokens.access_token of type string"},
      {R"([1])", "json: cannot unmarshal array into value of type Tokens"},
      {R"("x")", "json: cannot unmarshal string into value of type Tokens"},
      {R"(null)", ""},
      {R"({"unknown":{"deep":[1,2]},"access_token":null})", ""},
  };
  // Tokens starts afresh for each case, so no field carries over. The case with two bad members
  // expects the error of access_token, which is read first.
  for (const auto& c : cases) {
    Tokens t;
    EXPECT_EQ(ReadTokens(Parse(c.json), t).text(), c.err) << c.json;
  }
}

TEST(Json, NullAndAbsentStayEmpty) {
  Tokens t;
  ASSERT_TRUE(ReadTokens(Parse(R"({"access_token":null,"expires_in":null,"x":1})"), t).ok());
  EXPECT_EQ(t.access, "");
  EXPECT_EQ(t.expiresIn, 0);
  // The same `t` is reused: present members overwrite the empty values left by the first read.
  ASSERT_TRUE(ReadTokens(Parse(R"({"access_token":"a","expires_in":-5,"score":2.5})"), t).ok());
  EXPECT_EQ(t.access, "a");
  EXPECT_EQ(t.expiresIn, -5);
  EXPECT_EQ(t.score, 2.5);
}

TEST(Json, NarrowIntTimeRawCustom) {
  const Json v = Parse(R"({"big":2147483648,"small":7,"at":"2024-01-02T03:04:05Z","bad_at":"yesterday",
                          "raw":{"b": [1, 2.50]},"n":3})");
  int small = 0, big = 0;
  EXPECT_TRUE(Reader(v, "R").Int("small", small).Err().ok());
  EXPECT_EQ(small, 7);
  // 2147483648 is one more than the largest 32-bit int; the int64_t overload would accept it.
  EXPECT_EQ(Reader(v, "R").Int("big", big).Err().text(), "json: cannot unmarshal number into field R.big of type int");

  Time at;
  EXPECT_TRUE(Reader(v, "R").Time("at", at).Err().ok());
  EXPECT_EQ(at.Unix(), 1704164645);
  // Checks just that there is an error, since its wording comes from Time::Parse and not from the
  // Reader.
  EXPECT_TRUE(Reader(v, "R").Time("bad_at", at).Err());
  EXPECT_EQ(Reader(v, "R").Time("n", at).Err().text(), "json: cannot unmarshal number into field R.n of type time");

  std::string raw = "old", none = "old";
  EXPECT_TRUE(Reader(v, "R").Raw("raw", raw).Raw("absent", none).Err().ok());
  EXPECT_EQ(raw, R"({"b":[1,2.5]})");
  // An absent member leaves the caller's variable untouched, so a default set beforehand survives
  // the read.
  EXPECT_EQ(none, "old");

  const Error boom = Error::New("boom");
  EXPECT_EQ(Reader(v, "R").Custom("n", [&](const Json&) { return boom; }).Err(), boom);
  EXPECT_TRUE(Reader(v, "R").Custom("absent", [&](const Json&) { return boom; }).Err().ok());
}

TEST(Json, InvalidUTF8NeverThrows) {
  auto v = ParseJson("{\"host\":\"pc\xe2\x82\"}");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ((*v)["host"], "pc\uFFFD\uFFFD");  // one replacement per invalid byte

  Json j;
  j["host"] = std::string("pc\xe2\x82");  // e.g. a name clipped inside a character
  // Here the library does the replacing while it writes, and it puts one U+FFFD for the whole
  // cut-off sequence, where ParseJson above gave one for each of the two bytes.
  EXPECT_EQ(Dump(j), "{\"host\":\"pc\uFFFD\"}");
  OJson o;
  o["b"] = std::string("\xff");
  o["a"] = 1;
  // "b" stays ahead of "a" because OJson keeps insertion order; Json would sort them.
  EXPECT_EQ(Dump(o, 2), "{\n  \"b\": \"\uFFFD\",\n  \"a\": 1\n}");
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"), "a\uFFFD\uFFFD");
  // These bytes would encode the surrogate U+D800, which UTF-8 does not allow.
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));
}

TEST(Json, ParseErrorsAreValues) {
  for (std::string_view bad : {"", "{", "{\"a\":1} x", "[1,]", "\"\\ud800\"", "nul"}) {
    auto v = ParseJson(bad);
    ASSERT_FALSE(v.ok()) << bad;
    // rfind with position 0 can match only at the start, so this checks that the text does not
    // begin with the library's prefix.
    EXPECT_NE(v.error().text().rfind("[json.exception", 0), 0u) << v.error().text();
  }
  EXPECT_TRUE(ParseJson("  {\"a\":1}\n").ok());
  // The library would stop at a NUL byte and take what came before it as the whole text.
  for (std::string_view withNul : {std::string_view("1\0garbage", 9), std::string_view("{\"a\":1}\0", 8)}) {
    // The views are given their lengths, 9 and 8; made from the bare literals they would end at
    // the NUL and hold valid JSON.
    EXPECT_FALSE(ParseJson(withNul).ok());
  }
}

}  // namespace
}  // namespace marvek::base

namespace marvek::base {
namespace {

// Tests both sides of the bound: 1000 nested arrays parse and 1001 are refused. Both texts are
// well formed, so depth alone decides.
TEST(ParseJson, RefusesNestingThatWouldExhaustTheStack) {
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(ok).ok());
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_EQ(ParseJson(deep).error().text(), "exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("\"" + std::string(20000, '[') + "\\\"\"").ok());
}

}  // namespace
}  // namespace marvek::base
