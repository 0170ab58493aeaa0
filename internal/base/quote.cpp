/*
 * Builds the quoted form in one pass over the code points, appending to the caller's string; Quote
 * does the same starting from an empty one. Each code point is tested in turn as an invalid byte,
 * a quote or backslash, a printable character and finally one to escape, by its short name if it
 * has one, otherwise in hex.
 */
#include "internal/base/quote.h"

#include "internal/base/unicode.h"

namespace marvek::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Emits the highest digit first and keeps leading zeros: 0x1F with 2 digits takes shift 4 for 1,
// then shift 0 for f.
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    // The width tells an invalid byte from a validly encoded U+FFFD, which is three bytes long and
    // is kept as printable.
    if (r.width == 1 && r.value == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    const char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrint(c)) {
      out.append(s.substr(i, r.width));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            AppendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            AppendHex(out, c, 4);
          } else {
            out += "\\U";
            AppendHex(out, c, 8);
          }
      }
    }
    i += r.width;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace marvek::base
