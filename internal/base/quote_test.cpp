#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace marvek::base {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"DE", R"("DE")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Printable non-ASCII stays; the valid encoding of U+FFFD is printable too.
      {"h\u00e9llo \u263a \U0001F600 \uFFFD", "\"h\u00e9llo \u263a \U0001F600 \uFFFD\""},
      // Non-printable code points above ASCII: spaces other than U+0020, format and
      // control characters, unassigned code points.
      {"\u0085\u00a0\u00ad\u2028", R"("\u0085\u00a0\u00ad\u2028")"},
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      // Invalid UTF-8, byte by byte: a lone byte, a truncated sequence, an encoded
      // surrogate, an overlong form, a value above U+10FFFF.
      {"a\xffz", R"("a\xffz")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(Quote, AppendKeepsPrefix) {
  std::string out = "unknown command ";
  AppendQuoted(out, "Status");
  EXPECT_EQ(out, R"(unknown command "Status")");
}

}  // namespace
}  // namespace marvek::base
