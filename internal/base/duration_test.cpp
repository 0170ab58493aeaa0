/*
 * Pins down the text form of durations in both directions with tables of inputs and expected
 * results. Parsing is checked for the exact nanosecond count or the exact error text, formatting
 * for its one canonical spelling. The last test joins the two by parsing what the formatter wrote.
 */
#include "internal/base/duration.h"

#include <gtest/gtest.h>

#include <climits>

namespace marvek::base {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, ReadsTheCommandLineForms) {
  const struct {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"5s", 5000000000},
      {"+5s", 5000000000},
      {"-5s", -5000000000},
      {"1.5h", 5400000000000},
      {"2h45m", 9900000000000},
      {"1h1m1s", 3661000000000},
      {"300ms", 300000000},
      {"100us", 100000},
      {"100\xC2\xB5s", 100000},
      {"100\xCE\xBCs", 100000},
      {"7ns", 7},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"0.000000001s", 1},
      {"1.0000000001s", 1000000000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // An assert, not an expect: the next line reads the value, which a failed parse does not have.
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

// The error quotes the whole input even where one part is at fault. 9223372036854775808ns is
// refused as one past INT64_MAX, though its negative is accepted above.
TEST(ParseDuration, RefusesWhatIsNotADuration) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"30", R"(time: missing unit in duration "30")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().text(), c.error) << c.text;
  }
}

TEST(FormatDuration, WritesTheCanonicalForm) {
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {3300000000, "3.3s"},
      {30000000000, "30s"},
      {90000000000, "1m30s"},
      {120000000000, "2m0s"},
      {3600000000000, "1h0m0s"},
      {5400000000000, "1h30m0s"},
      {-5000000000, "-5s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(FormatDuration, ReadsBackAsTheSameValue) {
  // Inputs need not be canonical, as values are compared and not texts: "90s" comes back as
  // "1m30s", both 90000000000 ns.
  for (const char* text : {"1h30m", "90s", "0.25s", "1.5ms", "2h45m10.5s"}) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.ok()) << text;
    auto back = ParseDuration(FormatDuration(*d));
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, *d) << text;
  }
}

}  // namespace
}  // namespace marvek::base
