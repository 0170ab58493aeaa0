/*
 * Runs a table of texts through ParseHTTPDate and compares the Unix time, or the refusal, with
 * what is expected.
 */
#include "internal/api/http_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace marvek::api {
namespace {

TEST(HTTPDate, ReadsTheFixedFormOnly) {
  struct Case {
    std::string text;
    std::optional<int64_t> unix;
  };
  // An empty optional means the text must be refused; the epoch row shows that a time of 0 is
  // still a value. The 31 Feb and 25:49 rows have the right layout and fail only in the range
  // check.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // the obsolete forms
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 19x4 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:3\x01 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<base::Time> t = ParseHTTPDate(c.text);
    // An assertion, since *c.unix below needs a value.
    ASSERT_EQ(t.has_value(), c.unix.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(t->Unix(), *c.unix) << c.text;
    }
  }
}

}  // namespace
}  // namespace marvek::api
