#include "internal/base/unicode.h"

#include <gtest/gtest.h>

namespace marvek::base {
namespace {

TEST(Unicode, DecodeRune) {
  EXPECT_EQ(DecodeRune("a").value, U'a');
  EXPECT_EQ(DecodeRune("\u00e9x").width, 2u);
  EXPECT_EQ(DecodeRune("\U0001F600").value, U'\U0001F600');
  EXPECT_EQ(DecodeRune("").width, 0u);
  const Rune bad = DecodeRune("\xe2\x82");
  EXPECT_EQ(bad.value, kRuneError);
  EXPECT_EQ(bad.width, 1u);
  EXPECT_EQ(DecodeRune("\xef\xbf\xbd").width, 3u);  // a real U+FFFD
  EXPECT_EQ(DecodeRune("x\xc3\xa9", 1).value, U'\u00e9');
  EXPECT_EQ(RuneCount("\u0130stanbul"), 8u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);

  std::string out;
  AppendRune(out, U'\u00e9');
  AppendRune(out, 0xD800);  // a surrogate cannot be encoded
  EXPECT_EQ(out, "\u00e9\uFFFD");
}

TEST(Unicode, CaseMapping) {
  const struct {
    std::string_view in, upper, lower;
  } cases[] = {
      {"de", "DE", "de"},
      {"Online", "ONLINE", "online"},
      // Simple mappings only: sharp s and the fi ligature have no one-to-one upper case,
      // capital sigma lowers to the medial form everywhere.
      {"stra\u00dfe \ufb01", "STRA\u00dfE \ufb01", "stra\u00dfe \ufb01"},
      {"\u03a3\u0391\u03a3", "\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},
      {"\u0130", "\u0130", "i"},
      {"\u01c5", "\u01c4", "\u01c6"},  // title-case digraph
      {"a\xff"
       "b\xe2\x82",
       "A\xff"
       "B\xe2\x82",
       "a\xff"
       "b\xe2\x82"},  // invalid bytes kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
  }
}

TEST(Unicode, EqualFold) {
  const struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"online", "ONLINE", true},
      {"Online", "online", true},
      {"online", "offline", false},
      {"online", "onlin", false},
      {"de-1", "DE-1", true},
      {"\u212a", "k", true},              // Kelvin sign
      {"\u017f", "S", true},              // long s
      {"\u03c2", "\u03c3", true},         // final and medial sigma
      {"\u01c5", "\u01c4", true},         // title case vs upper case
      {"stra\u00dfe", "STRASSE", false},  // no full folding
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"\xff", "\uFFFD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

TEST(Unicode, TrimSpace) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  de \n", "de"},
      {"\u00a0\u3000de\u2009\u0085", "de"},
      {"\u200bde", "\u200bde"},  // zero width space is not white space
      {"a b", "a b"},
      {" \xff ", "\xff"},
      {" \x85", "\x85"},  // a lone byte 0x85 is invalid, not U+0085
      {"x\xe2\x80", "x\xe2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

TEST(Unicode, Classes) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint(U'\u00e9'));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_FALSE(IsPrint(U'\u00a0'));
  EXPECT_FALSE(IsPrint(0x110000));
  EXPECT_TRUE(IsSpace(U'\u2028'));
  EXPECT_FALSE(IsSpace(U'\u200b'));
}

TEST(Unicode, ClipTextCutsOnACharacterBoundaryWithAMark) {
  EXPECT_EQ(ClipText("short"), "short");
  EXPECT_EQ(ClipText(std::string(kClipBytes, 'a')), std::string(kClipBytes, 'a'));
  EXPECT_EQ(ClipText(std::string(kClipBytes + 1, 'a')), std::string(kClipBytes, 'a') + "...");
  // "é" is two bytes: a cut in its middle falls back before it.
  EXPECT_EQ(ClipText("ab\u00e9cd", 3), "ab...");
  EXPECT_EQ(ClipText("ab\u00e9cd", 4), "ab\u00e9...");
  EXPECT_EQ(ClipText(std::string(3 << 20, 'x')).size(), kClipBytes + 3);
}

}  // namespace
}  // namespace marvek::base
