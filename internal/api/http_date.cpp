/*
 * Reads one fixed HTTP date form by checking layout, names and digits, then hands the fields to
 * the RFC 3339 reader for the range checks.
 */
#include "internal/api/http_date.h"

#include <array>
#include <string>

namespace marvek::api {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An empty text would pass; the callers hand over slices of fixed length.
bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The length is tested first, so the substr and index positions after it lie inside the text.
std::optional<base::Time> ParseHTTPDate(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": every field at a fixed place.
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT") {
    return std::nullopt;
  }
  bool dayKnown = false;
  for (std::string_view d : kDays) dayKnown |= t.substr(0, 3) == d;
  // 0 stands for an unknown month name.
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); i++) {
    if (t.substr(8, 3) == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  const std::string_view day = t.substr(5, 2), year = t.substr(12, 4), clock = t.substr(17, 8);
  if (!dayKnown || month == 0 || !Digits(day) || !Digits(year) || !Digits(clock.substr(0, 2)) ||
      !Digits(clock.substr(3, 2)) || !Digits(clock.substr(6, 2))) {
    return std::nullopt;
  }
  // The same instant as RFC 3339 text, whose reader checks the ranges (day of month included).
  const std::string mm = std::string(month < 10 ? "0" : "") + std::to_string(month);
  // "Sun, 06 Nov 1994 08:49:37 GMT" becomes "1994-11-06T08:49:37Z"; a date of 31 Feb gets this far
  // and fails here.
  auto parsed =
      base::Time::Parse(std::string(year) + "-" + mm + "-" + std::string(day) + "T" + std::string(clock) + "Z");
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

}  // namespace marvek::api
