#include "internal/base/duration.h"

#include <algorithm>
#include <cstdint>

#include "internal/base/quote.h"

namespace marvek::base {

namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                          // U+03BC Greek small letter mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ULL * 1000000000}, {"h", 3600ULL * 1000000000},
};

constexpr uint64_t kLimit = uint64_t{1} << 63;  // one past the largest positive value

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Appends v's decimal digits at the front of `out` (built backwards).
void prependInt(std::string& out, uint64_t v) {
  do {
    out.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

// Writes the `prec` lowest digits of v as a fraction (trailing zeros dropped, no point when all
// are zero) at the front of `out`; returns v without them.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) out.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.push_back('.');
  return v;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string quoted = Quote(text);
  const Error invalid = Error::New("time: invalid duration " + quoted);
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds::zero();
  if (s.empty()) return invalid;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!isDigit(s[0]) && s[0] != '.') return invalid;
    // The whole part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && isDigit(s[i]); i++) {
      if (whole > (kLimit - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) overflow = true;
    }
    if (overflow) return invalid;
    const bool hadWhole = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond what 64 bits can scale are ignored, as they cannot matter.
    uint64_t frac = 0, scale = 1;
    bool hadFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool dropping = false;
      for (; j < s.size() && isDigit(s[j]); j++) {
        hadFrac = true;
        if (dropping) continue;
        if (frac > (kLimit - 1) / 10) {
          dropping = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
        if (scale > (kLimit - 1) / 10) dropping = true;
      }
      s.remove_prefix(j);
    }
    if (!hadWhole && !hadFrac) return invalid;
    // The unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) u++;
    if (u == 0) return Error::New("time: missing unit in duration " + quoted);
    const std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit =
        std::find_if(std::begin(kUnits), std::end(kUnits), [&](const Unit& x) { return x.name == name; });
    if (unit == std::end(kUnits)) return Error::New("time: unknown unit " + Quote(name) + " in duration " + quoted);
    if (whole > kLimit / unit->ns) return invalid;
    uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // frac / scale of the unit, in long double: exact enough for every unit up to an hour.
      const auto part = static_cast<uint64_t>(static_cast<long double>(frac) *
                                              (static_cast<long double>(unit->ns) / static_cast<long double>(scale)));
      v += part;
      if (v > kLimit) return invalid;
    }
    total += v;
    if (total > kLimit) return invalid;
  }
  if (total == kLimit && !neg) return invalid;
  const int64_t signedTotal =
      neg ? (total == kLimit ? INT64_MIN : -static_cast<int64_t>(total)) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(signedTotal);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;  // backwards
  if (u < 1000000000) {
    int prec;
    out.push_back('s');
    if (u < 1000) {
      prec = 0;
      out.push_back('n');
    } else if (u < 1000000) {
      prec = 3;
      out += "\xB5\xC2";  // "µ" backwards
    } else {
      prec = 6;
      out.push_back('m');
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out.push_back('s');
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.push_back('m');
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.push_back('h');
        prependInt(out, u);
      }
    }
  }
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace marvek::base
