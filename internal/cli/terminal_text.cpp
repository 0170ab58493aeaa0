#include "internal/cli/terminal_text.h"

#include "internal/base/unicode.h"

namespace marvek::cli {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, unsigned v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// The short escape of a C0 control, or nullptr.
const char* shortEscape(char32_t c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

}  // namespace

std::string terminalText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    const char32_t c = r.value;
    if (r.width == 1 && c == base::kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (c < 0x20 || c == 0x7F) {
      if (const char* e = shortEscape(c)) {
        out += e;
      } else {
        out += "\\x";
        appendHex(out, static_cast<unsigned>(c), 2);
      }
    } else if (c >= 0x80 && c <= 0x9F) {
      out += "\\u";
      appendHex(out, static_cast<unsigned>(c), 4);
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

}  // namespace marvek::cli
