#include "internal/cli/terminal_text.h"

#include <gtest/gtest.h>

namespace marvek::cli {
namespace {

TEST(TerminalText, EscapesControlsAndInvalidBytesOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Frankfurt 1", "Frankfurt 1"},
      {"\u0130stanbul \u00e9 \u6771\u4eac", "\u0130stanbul \u00e9 \u6771\u4eac"},  // letters of any script stay
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\a\b\v\f", "\\a\\b\\v\\f"},
      {"\x1b[2Jgone", "\\x1b[2Jgone"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},                    // the one-character CSI of C1
      {"\xc2\xa0", "\xc2\xa0"},          // U+00A0, just past the C1 block, stays
      {"bad\xff\xc3", "bad\\xff\\xc3"},  // a stray byte and a cut-off sequence
  };
  for (const auto& c : cases) EXPECT_EQ(terminalText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace marvek::cli
