/*
 * Keeps an instant as whole seconds since year 1 plus 0..999999999 nanoseconds, and converts
 * between that pair, civil dates and RFC 3339 text. FromUnix normalizes the pair; FromSystem, Now
 * and Parse build on it. Formatting goes through In, which splits the shifted seconds into days
 * and a time of day and turns the days into a date, while Parse goes the other way through
 * DaysFromCivil. Signed seconds and nanoseconds are divided rounding down, so an instant before
 * 1970 still gets a non-negative time of day and fraction.
 */
#include "internal/base/time.h"

#include <climits>
#include <cstdio>
#include <ctime>

namespace marvek::base {

namespace {

constexpr int64_t kNs = 1000000000;

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March here, so a leap day falls at the end of its year and does not
  // shift the months after it.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // April 1 gives (153 * 1 + 2) / 5 + 1 - 1 = 31, the days of March before it.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, which makes the epoch day 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years; the last line moves January and
// February into the next civil year.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// `m` indexes the table, so it must be 1..12; Parse tests the month before it calls this.
int DaysInMonth(int64_t y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return days[m - 1];
}

// Rounds toward negative infinity where `/` truncates: FloorDiv(-1, 86400) is -1, not 0, so one
// second before the epoch belongs to the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::chrono::seconds ClampedSeconds(int64_t s) {
  constexpr int64_t kLimit = int64_t{100} * 366 * 24 * 3600;
  return std::chrono::seconds(s < -kLimit ? -kLimit : s > kLimit ? kLimit : s);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  // The carry must be added before the next line rewrites `nsec`. For (5, -1) it is -1, giving 4
  // seconds and 999999999 nanoseconds.
  sec += FloorDiv(nsec, kNs);
  nsec -= FloorDiv(nsec, kNs) * kNs;
  t.sec_ = sec + kUnixToYear1;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // The whole count goes in as nanoseconds; FromUnix splits it into seconds and fraction.
  return FromUnix(0, ns);
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  int64_t n = d.count();
  t.sec_ += FloorDiv(n, kNs);
  int64_t ns = t.nsec_ + (n - FloorDiv(n, kNs) * kNs);
  // Both parts are below one second, so a single carry is enough.
  if (ns >= kNs) {
    ns -= kNs;
    t.sec_++;
  }
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  const int64_t ds = sec_ - o.sec_;
  // One second less than the largest whole count, which leaves room for the nanosecond difference
  // added below without overflow.
  const int64_t limit = LLONG_MAX / kNs - 1;
  if (ds > limit) return std::chrono::nanoseconds(LLONG_MAX);
  if (ds < -limit) return std::chrono::nanoseconds(LLONG_MIN);
  return std::chrono::nanoseconds(ds * kNs + (nsec_ - o.nsec_));
}

Time::Civil Time::In(int offsetSeconds) const {
  Civil c{};
  int64_t s = Unix() + offsetSeconds;
  int64_t days = FloorDiv(s, 86400);
  int64_t rem = s - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nsec_;
  c.offset = offsetSeconds;
  return c;
}

int Time::LocalOffset() const {
  time_t tt = static_cast<time_t>(Unix());
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string Time::RFC3339() const { return IsZero() ? RFC3339In(0) : RFC3339In(LocalOffset()); }

std::string Time::RFC3339In(int offsetSeconds) const {
  Civil c = In(offsetSeconds);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                        c.day, c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  // A non-zero value has a non-zero digit among its nine, so the trimming below stops before it
  // reaches the dot.
  if (c.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", c.nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Time> Time::Parse(std::string_view s) {
  std::string quoted;
  quoted.reserve(s.size() + 2);
  quoted.append(1, '"').append(s).append(1, '"');
  auto bad = [&] { return Error::New("parsing time " + quoted + " as RFC 3339: invalid syntax"); };
  size_t i = 0;
  // Reads exactly `n` ASCII digits at `i` and moves `i` past them only on success.
  auto digits = [&](size_t n, int64_t& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; k++) {
      char ch = s[i + k];
      if (ch < '0' || ch > '9') return false;
      out = out * 10 + (ch - '0');
    }
    i += n;
    return true;
  };
  auto lit = [&](char ch) {
    if (i >= s.size() || s[i] != ch) return false;
    i++;
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d) || !lit('T') || !digits(2, h) ||
      !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, se)) {
    return bad();
  }
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = kNs;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but add nothing. For ".25" the scale goes to 100000000
      // and then 10000000, giving 250000000.
      if (scale > 1) {
        scale /= 10;
        nanos += (s[i] - '0') * scale;
      }
      i++;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (lit('Z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    i++;
    int64_t oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * static_cast<int>(oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The month test comes before DaysInMonth in the chain, which keeps the table index in range. A
  // leap second (60) is refused too.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, static_cast<int>(mo)) || h > 23 || mi > 59 || se > 59) {
    return Error::New("parsing time " + quoted + ": value out of range");
  }
  // The offset is east of UTC, so it is subtracted: 01:00:00+01:00 is 00:00:00Z.
  int64_t unix = DaysFromCivil(y, static_cast<int>(mo), static_cast<int>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  const Time t = FromUnix(unix, nanos);
  // Year 0000 with an offset east of UTC is an instant of year -1: refused, like any instant
  // that RFC 3339 text in UTC could not write again.
  if (const int64_t utcYear = t.In(0).year; utcYear < 0 || utcYear > 9999) {
    return Error::New("parsing time " + quoted + ": year out of range");
  }
  return t;
}

}  // namespace marvek::base
