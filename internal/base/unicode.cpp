/*
 * Decodes and encodes UTF-8 and builds the text helpers on those two steps. The helpers walk a
 * string by calling DecodeRune and advancing by the width it returns, which is at least 1 before
 * the end, so each loop makes progress on malformed input too. An invalid byte is recognized by
 * U+FFFD together with width 1, because a genuine U+FFFD takes three bytes. Character classes and
 * case mappings come from utf8proc, except for white space, which is listed here.
 */
#include "internal/base/unicode.h"

#include <utf8proc.h>

namespace marvek::base {

// The lead byte fixes the length and the top bits, and each further byte adds six bits: C4 B0
// gives 4, then 4 << 6 | 0x30 = U+0130. Any failure consumes one byte only, so decoding resumes at
// the next one.
Rune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto c0 = static_cast<unsigned char>(s[pos]);
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  char32_t r;
  // The second byte's range is narrowed for E0, ED, F0 and F4 so that overlong forms,
  // surrogates and values above U+10FFFF are refused at once.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out, as they could only begin overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A sequence cut off by the end of the text counts as an invalid byte, and the loop below can
  // index without further checks.
  if (pos + n > s.size()) return {kRuneError, 1};
  for (size_t k = 1; k < n; k++) {
    const auto c = static_cast<unsigned char>(s[pos + k]);
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (c & 0x3F);
  }
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).width) n++;
  return n;
}

bool IsPrint(char32_t r) {
  // The space has a separator category, which the switch refuses, so it is let through here; other
  // spaces such as U+00A0 are not printable.
  if (r == ' ') return true;
  if (r > kMaxRune) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// utf8proc maps U+00DF (sharp s) to U+1E9E, which is not in the Unicode simple mappings;
// the sharp s has no one-to-one upper case and stays as it is.
char32_t Upper(char32_t r) {
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}
char32_t Lower(char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); }

std::string MapRunes(std::string_view s, char32_t (*map)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    // Without the width test a genuine U+FFFD would be taken for an invalid byte, and only its
    // first byte copied per step.
    if (r.width == 1 && r.value == kRuneError) {
      out += s[i];  // an invalid byte stays as it is
    } else {
      AppendRune(out, map(r.value));
    }
    i += r.width;
  }
  return out;
}

}  // namespace

std::string ToUpper(std::string_view s) { return MapRunes(s, Upper); }
std::string ToLower(std::string_view s) { return MapRunes(s, Lower); }

// Both mappings are needed: the two small sigmas U+03C2 and U+03C3 differ in lower case but share
// the upper case U+03A3.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune ra = DecodeRune(a, i);
    const Rune rb = DecodeRune(b, j);
    const bool badA = ra.width == 1 && ra.value == kRuneError;
    const bool badB = rb.width == 1 && rb.value == kRuneError;
    if (badA || badB) {
      if (!(badA && badB && a[i] == b[j])) return false;
    } else if (ra.value != rb.value && Lower(ra.value) != Lower(rb.value) && Upper(ra.value) != Upper(rb.value)) {
      return false;
    }
    // Matching code points may differ in length, so each text has its own position: "k" has one
    // byte and the Kelvin sign U+212A, which lowers to it, has three.
    i += ra.width;
    j += rb.width;
  }
  // Text left over on either side means that one is only a prefix of the other.
  return i == a.size() && j == b.size();
}

// The result is a view into `s`, so it is valid only as long as the text behind `s`.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const Rune r = DecodeRune(s, start);
    if (r.width == 1 && r.value == kRuneError) break;
    if (!IsSpace(r.value)) break;
    start += r.width;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point: at most 3 continuation bytes.
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
    const Rune r = DecodeRune(s, k);
    // For "a" followed by a stray byte 80, the step back lands on "a", whose width of 1 does not
    // reach `end`, so the stray byte is kept.
    if (k + r.width != end) break;  // not a complete sequence ending here: an invalid byte
    if (!IsSpace(r.value) || (r.width == 1 && r.value == kRuneError)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

// The mark is not counted in `max`, so the result can be up to max + 3 bytes long. With max 4,
// "aaa" followed by a two-byte code point and more text becomes "aaa...", since 3 + 2 exceeds 4.
std::string ClipText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = 0;
  for (;;) {
    const Rune r = DecodeRune(s, end);
    if (r.width == 0 || end + r.width > max) break;
    end += r.width;
  }
  return std::string(s.substr(0, end)) + "...";
}

}  // namespace marvek::base
