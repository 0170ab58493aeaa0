/*
 * Checks Time through its text form and its arithmetic. Most tests parse or build an instant and
 * compare the RFC 3339 text, the Unix seconds or the nanoseconds with fixed values, using
 * RFC3339In so that the machine's zone has no influence. Only the LocalZone fixture calls RFC3339
 * for a non-zero time's local offset, under zone rules it sets itself. The remaining tests cover
 * the limits: rejected text, the four-digit years, saturating differences and clamped durations.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include "testing/zone.h"

namespace marvek::base {
namespace {

using namespace std::chrono_literals;

TEST(Time, RoundTrips) {
  const struct {
    std::string_view text;
    int offset;
  } cases[] = {
      {"0001-01-01T00:00:00Z", 0},           {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T23:59:59.123456789Z", 0}, {"2024-01-02T03:04:05.5+05:30", 19800},
      {"1999-12-31T23:00:00-07:00", -25200}, {"9999-12-31T23:59:59.999999999Z", 0},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.text);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().text();
    EXPECT_EQ(t->RFC3339In(c.offset), c.text);
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(Time().RFC3339In(0), "0001-01-01T00:00:00Z");
  // 01:00 at one hour east is midnight UTC on January 2, exactly one day after the epoch.
  EXPECT_EQ(Time::Parse("1970-01-02T01:00:00+01:00")->Unix(), 86400);
}

TEST(Time, FractionTrimmed) {
  EXPECT_EQ(Time::FromUnix(0, 120000000).RFC3339In(0), "1970-01-01T00:00:00.12Z");
  EXPECT_EQ(Time::FromUnix(0, 1).RFC3339In(0), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(Time::Parse("2024-05-01T10:00:00.000Z")->RFC3339In(0), "2024-05-01T10:00:00Z");
  // More than nine digits: the rest is dropped.
  EXPECT_EQ(Time::Parse("2024-05-01T10:00:00.1234567899Z")->Nanos(), 123456789);
}

// Runs with the zone rules of central Europe (CET/CEST), restoring TZ afterwards.
class LocalZone : public ::testing::Test {
 protected:
  // POSIX zone text counts offsets west of UTC, so CET-1 is one hour east. Summer time runs from
  // the last Sunday of March to the last Sunday of October.
  marvek::testing::ScopedZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

TEST_F(LocalZone, FormatsWithTheOffsetOfTheDate) {
  EXPECT_EQ(Time::Parse("2024-01-15T12:00:00Z")->RFC3339(), "2024-01-15T13:00:00+01:00");
  EXPECT_EQ(Time::Parse("2024-07-15T12:00:00.25Z")->RFC3339(), "2024-07-15T14:00:00.25+02:00");
  // The zero time stays in UTC.
  EXPECT_EQ(Time().RFC3339(), "0001-01-01T00:00:00Z");
  // A local text reads back as the same instant.
  const Time now = Time::FromUnix(1718000000, 42);
  EXPECT_EQ(*Time::Parse(now.RFC3339()), now);
}

TEST(Time, ParseErrors) {
  // The first nine texts break the syntax, including an offset hour above 23; the last seven are
  // well formed but hold a field that is out of range.
  for (std::string_view bad : {
           "",
           "2024-01-02",
           "2024-01-02T03:04:05",
           "2024-01-02 03:04:05Z",
           "2024-1-02T03:04:05Z",
           "2024-01-02T03:04:05.Z",
           "2024-01-02T03:04:05+0100",
           "2024-01-02T03:04:05+24:00",
           "2024-01-02T03:04:05Zjunk",
           "2024-13-01T00:00:00Z",
           "2024-00-01T00:00:00Z",
           "2024-02-30T00:00:00Z",
           "2023-02-29T00:00:00Z",
           "2024-01-02T24:00:00Z",
           "2024-01-02T03:60:00Z",
           "2024-01-02T03:04:60Z",
       }) {
    auto t = Time::Parse(bad);
    EXPECT_FALSE(t.ok()) << bad;
    if (!t.ok()) {
      // Both kinds of error quote the input right after "parsing time", so one check serves for
      // either.
      EXPECT_NE(t.error().text().find("parsing time \"" + std::string(bad) + "\""), std::string::npos);
    }
  }
}

// Found by fuzzing: year 0000 at +05:30 is year -1 in UTC, which no RFC 3339 text can hold.
TEST(Time, ParseRefusesInstantsOutsideTheFourDigitYears) {
  // Midnight minus 05:30 is 18:30 on the last day of year -1.
  EXPECT_FALSE(Time::Parse("0000-01-01T00:00:00.1456790+05:30").ok());
  // 23:00 plus five hours is 04:00 on the first day of year 10000.
  EXPECT_FALSE(Time::Parse("9999-12-31T23:00:00-05:00").ok());
  auto earliest = Time::Parse("0000-01-01T00:00:00Z");
  ASSERT_TRUE(earliest.ok());
  EXPECT_EQ(earliest->RFC3339In(0), "0000-01-01T00:00:00Z");
  // The same midnight with an offset west of UTC is 05:00 in year 0, which is still accepted.
  EXPECT_TRUE(Time::Parse("0000-01-01T00:00:00-05:00").ok());
}

TEST(Time, AddAndSub) {
  const Time t = Time::FromUnix(10, 0);
  // Going back one nanosecond borrows a whole second: 10 s becomes 9 s and 999999999 ns.
  EXPECT_EQ(t.Add(-1ns).Unix(), 9);
  EXPECT_EQ(t.Add(-1ns).Nanos(), 999999999);
  EXPECT_EQ(t.Add(1500ms).Unix(), 11);
  EXPECT_EQ(t.Add(1500ms).Nanos(), 500000000);
  EXPECT_EQ(t.Add(1500ms).Sub(t), 1500ms);
  EXPECT_EQ(t.Sub(t.Add(1500ms)), -1500ms);
  EXPECT_EQ(Time::FromUnix(5, -1), Time::FromUnix(4, 999999999));
  EXPECT_LT(t, t.Add(1ns));
  // Year 1 is far beyond the range of nanoseconds: the difference saturates.
  EXPECT_EQ(Time().Sub(t), std::chrono::nanoseconds::min());
  EXPECT_EQ(t.Sub(Time()), std::chrono::nanoseconds::max());
}

// A panel duration of any size becomes a time without overflowing.
TEST(Time, ClampedSecondsKeepTimesInRange) {
  const Time t = Time::FromUnix(1800000000);
  EXPECT_EQ(t.Add(ClampedSeconds(600)), t.Add(600s));
  const Time far = t.Add(ClampedSeconds(INT64_MAX));
  EXPECT_GT(far.Sub(t), std::chrono::hours(24 * 365 * 99));
  // The clamp adds 36600 days, about 100 years, to a time in 2027, so the year begins with "21".
  EXPECT_EQ(far.RFC3339In(0).substr(0, 2), "21");
  EXPECT_LT(t.Add(ClampedSeconds(INT64_MIN)), t);
  // Both values lie beyond the limit and clamp to the same duration.
  EXPECT_EQ(ClampedSeconds(INT64_MAX), ClampedSeconds(INT64_MAX - 1));
}

}  // namespace
}  // namespace marvek::base
