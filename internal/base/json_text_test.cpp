/*
 * Checks the syntax checker against accepted and rejected texts and at its nesting limit, then the
 * functions that split an object or array into the raw text of its parts. Numbers are handled as
 * text throughout, so 1e999, far beyond the range of a double, is accepted and comes back
 * unchanged.
 */
#include "internal/base/json_text.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace marvek::base {
namespace {

TEST(JsonText, SyntaxCheck) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"1e999", true},
      {"-0.5E+10", true},
      {" {\"a\" : [true, false, null, \"\\u00e9\\n\"], \"b\": {}} ", true},
      {"\xEF\xBB\xBF[]", true},
      {"\"\xff\"", true},  // UTF-8 is not its business
      {"", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {".5", false},
      {"1e", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"[1 2]", false},
      {"\"a\tb\"", false},
      {"\"\\x\"", false},
      {"\"\\u12g4\"", false},
      {"\"open", false},
      {"tru", false},
      {"nul", false},
      {"[", false},
      {"]", false},
      {"{} x", false},
      {"NaN", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckJsonSyntax(c.text).ok(), c.ok) << c.text;
  // The offset counts from zero and points at the offending character: the bracket is byte 0, the
  // digit 1, the comma 2, the blank 3 and x 4.
  EXPECT_EQ(CheckJsonSyntax("[1, x]").text(), "invalid JSON at byte 4: expected a value");
}

TEST(JsonText, DepthIsBoundedWithoutRecursion) {
  // The brackets balance, so depth alone can make this text fail; the text below sits exactly at
  // the limit and must still pass.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(CheckJsonSyntax(deep).text().find("exceeded max depth") != std::string::npos, true);
  const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(CheckJsonSyntax(ok).ok());
}

TEST(JsonText, MembersAndElementsAreExactViews) {
  const std::string obj = R"({"a" : 1e999 ,"b\"c":{"x":[1,"]"]},"d":"}"})";
  ASSERT_TRUE(CheckJsonSyntax(obj).ok());
  auto m = RawMembers(obj);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].key, "\"a\"");
  EXPECT_EQ((*m)[0].value, "1e999");
  // Keys come back as raw text, quotes and escapes included, so this one has to be decoded before
  // it compares equal to the plain name.
  EXPECT_EQ(*JsonStringValue((*m)[1].key), "b\"c");
  EXPECT_EQ((*m)[1].value, R"({"x":[1,"]"]})");
  EXPECT_EQ((*m)[2].value, "\"}\"");
  EXPECT_EQ(RawMembers("{}")->size(), 0u);
  EXPECT_FALSE(RawMembers("[1]"));

  auto e = RawElements(R"([ {"p":[1,2]} , "x" ,3,[]])");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (std::vector<std::string_view>{R"({"p":[1,2]})", "\"x\"", "3", "[]"}));
  EXPECT_EQ(RawElements("[]")->size(), 0u);
  EXPECT_FALSE(RawElements("{}"));

  EXPECT_EQ(CompactJsonText(" { \"a b\" : [ 1 , 2 ] } "), "{\"a b\":[1,2]}");
  EXPECT_EQ(JsonTextType("1e999"), "number");
  EXPECT_EQ(JsonTextType("false"), "bool");
}

}  // namespace
}  // namespace marvek::base
