// Time: an instant with nanoseconds that can hold year 1, the "unset" value the state file
// writes. RFC 3339 text in both directions: formatting uses the machine's local zone offset
// (from the zone database, so it is right for the instant's date), trims trailing zeros of
// the fraction and writes "Z" for a zero offset; parsing accepts any RFC 3339 text.
// A value type; thread-safe.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace marvek::base {

// A count of seconds from outside (a panel's "expires_in") as a duration, clamped to about
// 100 years either way, so that adding it to a time or a clock reading cannot overflow.
std::chrono::seconds ClampedSeconds(int64_t s);

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kUnixToYear1 = 62135596800;

  Time() = default;  // the zero time, 0001-01-01T00:00:00Z
  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const { return sec_ - kUnixToYear1; }
  int32_t Nanos() const { return nsec_; }

  Time Add(std::chrono::nanoseconds d) const;
  // this - o; saturates at the range of nanoseconds (about 292 years).
  std::chrono::nanoseconds Sub(const Time& o) const;

  auto operator<=>(const Time&) const = default;

  // Civil fields in a zone with the given offset east of UTC.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
    int32_t nanos;
    int offset;  // seconds east of UTC
  };
  Civil In(int offsetSeconds) const;
  // The local zone's offset at this instant.
  int LocalOffset() const;
  Civil Local() const { return In(LocalOffset()); }

  // RFC 3339 with nanoseconds (trailing zeros trimmed) in the local zone; the zero time is
  // written in UTC as "0001-01-01T00:00:00Z".
  std::string RFC3339() const;
  std::string RFC3339In(int offsetSeconds) const;

  static Result<Time> Parse(std::string_view text);

 private:
  int64_t sec_ = 0;   // seconds since year 1
  int32_t nsec_ = 0;  // 0..999999999
};

}  // namespace marvek::base
