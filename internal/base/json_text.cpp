/*
 * Checks JSON syntax and cuts JSON text into views without building values. CheckJsonSyntax runs a
 * Checker, which moves one index through the text and keeps the open containers in a vector
 * instead of recursing. RawMembers and RawElements share forEachEntry for the commas and the
 * close, and skipValue to step over a value. They rely on text that has already passed the check
 * and been trimmed, since they look at little more than quotes and brackets. The views they return
 * point into the caller's text, which must outlive them.
 */
#include "internal/base/json_text.h"

#include <algorithm>
#include <vector>

#include "internal/base/json.h"

namespace marvek::base {

namespace {

// JSON's own four blanks; std::isspace would also take vertical tab and form feed, and depends on
// the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && isSpace(s[i])) i++;
}

Error syntaxError(size_t at, std::string_view what) {
  return Error::New("invalid JSON at byte " + std::to_string(at) + ": " + std::string(what));
}

// A cursor over text that is being checked.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  // Loops over what may come next. For {"a":[1]} it wants a key, reads "a" and the colon, wants a
  // value, opens the array, reads 1, then closes both containers while in kAfterValue. With
  // nothing left open, the text must end there. Run moves i_ and does not reset it, so a Checker
  // serves for one run.
  Error Run() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    // Each entry is '{' or '[': the containers open around the current position.
    std::vector<char> open;
    enum class Want { kValue, kKey, kAfterValue } want = Want::kValue;
    for (;;) {
      skipSpace(s_, i_);
      if (want == Want::kKey) {
        if (peek() != '"') return syntaxError(i_, "expected a member name");
        if (Error e = string()) return e;
        skipSpace(s_, i_);
        if (peek() != ':') return syntaxError(i_, "expected ':' after a member name");
        i_++;
        want = Want::kValue;
        continue;
      }
      if (want == Want::kValue) {
        const char c = peek();
        if (c == '{' || c == '[') {
          // Tested before the push, so 1000 open containers are allowed and the next is refused,
          // the same bound as ParseJson's.
          if (open.size() >= static_cast<size_t>(kMaxJsonDepth)) return syntaxError(i_, "exceeded max depth");
          open.push_back(c);
          i_++;
          skipSpace(s_, i_);
          // An empty container may close here and nowhere else before its first entry. After a
          // comma a key or value is required, which is how "[1,]" is refused.
          if (peek() == (c == '{' ? '}' : ']')) {
            i_++;
            open.pop_back();
            want = Want::kAfterValue;
          } else {
            want = c == '{' ? Want::kKey : Want::kValue;
          }
          continue;
        }
        if (Error e = scalar()) return e;
        want = Want::kAfterValue;
        continue;
      }
      // After a value: the end of the text, or the next member or element, or a close.
      if (open.empty()) {
        // Compares the index and not peek(), which gives '\0' at the end and for a raw NUL byte
        // alike; a NUL after the value is thus refused.
        if (i_ != s_.size()) return syntaxError(i_, "unexpected data after the value");
        return {};
      }
      const char close = open.back() == '{' ? '}' : ']';
      if (peek() == ',') {
        i_++;
        want = open.back() == '{' ? Want::kKey : Want::kValue;
      } else if (peek() == close) {
        i_++;
        open.pop_back();
      } else {
        return syntaxError(i_, open.back() == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool atEnd() const { return i_ >= s_.size(); }

  Error scalar() {
    const char c = peek();
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    for (std::string_view lit : {"true", "false", "null"}) {
      // Matches just the leading letters: for "nullx" this succeeds, and the "x" is then refused
      // as unexpected data after the value.
      if (s_.substr(i_, lit.size()) == lit) {
        i_ += lit.size();
        return {};
      }
    }
    return syntaxError(i_, atEnd() ? "unexpected end of input" : "expected a value");
  }

  // Starts on the opening quote and, on success, leaves i_ just past the closing one. Object keys
  // and string values both come through here.
  Error string() {
    const size_t start = i_++;
    while (!atEnd()) {
      // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
      // without this cast.
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        return {};
      }
      if (c < 0x20) return syntaxError(i_, "control character in a string");
      if (c == '\\') {
        i_++;
        const char e = peek();
        if (e == 'u') {
          for (int k = 1; k <= 4; k++) {
            if (i_ + k >= s_.size() || !isHex(s_[i_ + k])) return syntaxError(i_, "bad \\u escape");
          }
          i_ += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || atEnd()) {
          return syntaxError(i_, "bad escape");
        }
      }
      i_++;
    }
    return syntaxError(start, "unterminated string");
  }

  Error number() {
    const size_t start = i_;
    if (peek() == '-') i_++;
    // A leading zero stands alone: "01" ends as a number after the 0, and the caller refuses the
    // 1.
    if (peek() == '0') {
      i_++;
    } else if (isDigit(peek())) {
      while (isDigit(peek())) i_++;
    } else {
      return syntaxError(start, "bad number");
    }
    if (peek() == '.') {
      i_++;
      // At least one digit must follow the point, and likewise the exponent below, so "1." and
      // "1e+" are refused.
      if (!isDigit(peek())) return syntaxError(start, "bad number");
      while (isDigit(peek())) i_++;
    }
    if (peek() == 'e' || peek() == 'E') {
      i_++;
      if (peek() == '+' || peek() == '-') i_++;
      if (!isDigit(peek())) return syntaxError(start, "bad number");
      while (isDigit(peek())) i_++;
    }
    return {};
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Moves `i` past the value of valid JSON text that starts at s[i].
void skipValue(std::string_view s, size_t& i) {
  // Counts open containers without matching the kind of bracket, which valid text makes needless.
  // For [1,[2]] the depth goes 1, 2, 1, 0 and the loop ends after the last bracket; a scalar ends
  // it after one pass at depth 0.
  size_t depth = 0;
  do {
    const char c = s[i];
    if (c == '"') {
      for (i++; i < s.size() && s[i] != '"'; i++) {
        // Steps over the escaped character, so that \" does not end the string.
        if (s[i] == '\\') i++;
      }
      i++;
    } else if (c == '{' || c == '[') {
      depth++;
      i++;
    } else if (c == '}' || c == ']') {
      depth--;
      i++;
    } else if (depth == 0) {
      // A number or a literal.
      while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') i++;
    } else {
      i++;
    }
  } while (depth > 0 && i < s.size());
}

// Walks the entries of the container that JSON text `s` opens with `open`: entry(i) is called
// with i at the start of each and moves i past it, or returns false when it is malformed. True
// when `close` ends the container; false when `s` is not one or is cut short (which valid
// text never is), rather than giving a wrong view.
template <class Entry>
bool forEachEntry(std::string_view s, char open, char close, Entry entry) {
  // The opener must be the very first byte, so leading white space makes this fail.
  if (s.empty() || s[0] != open) return false;
  size_t i = 1;
  skipSpace(s, i);
  if (i < s.size() && s[i] == close) return true;
  for (;;) {
    skipSpace(s, i);
    if (i >= s.size() || !entry(i)) return false;
    skipSpace(s, i);
    if (i >= s.size()) return false;
    if (s[i] == close) return true;
    if (s[i] != ',') return false;
    i++;
  }
}

}  // namespace

Error CheckJsonSyntax(std::string_view text) { return Checker(text).Run(); }

std::string_view TrimJsonSpace(std::string_view text) {
  // The mark goes first, since white space may follow it; Checker accepts it at the very start
  // too.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::vector<RawJsonMember>> RawMembers(std::string_view s) {
  std::vector<RawJsonMember> out;
  const bool whole = forEachEntry(s, '{', '}', [&](size_t& i) {
    if (s[i] != '"') return false;
    const size_t keyStart = i;
    skipValue(s, i);
    const std::string_view key = s.substr(keyStart, i - keyStart);
    skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return false;
    i++;
    skipSpace(s, i);
    if (i >= s.size()) return false;
    const size_t valueStart = i;
    skipValue(s, i);
    // In text cut short inside a string, skipValue can leave i beyond the end, hence the clamp;
    // forEachEntry then finds no close and the whole result is nullopt.
    out.push_back({key, s.substr(valueStart, std::min(i, s.size()) - valueStart)});
    return true;
  });
  if (!whole) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string_view>> RawElements(std::string_view s) {
  std::vector<std::string_view> out;
  const bool whole = forEachEntry(s, '[', ']', [&](size_t& i) {
    const size_t start = i;
    skipValue(s, i);
    out.push_back(s.substr(start, std::min(i, s.size()) - start));
    return true;
  });
  if (!whole) return std::nullopt;
  return out;
}

Result<std::string> JsonStringValue(std::string_view token) {
  // The first and last bytes are dropped as the quotes without being looked at, so the token must
  // be a string's.
  const std::string_view inner = token.size() >= 2 ? token.substr(1, token.size() - 2) : token;
  // Without a backslash the bytes are returned as they stand, even invalid UTF-8; a token with
  // escapes goes through ParseJson, which replaces such bytes and may fail.
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  Result<Json> v = ParseJson(token);
  if (!v.ok()) return v.error();
  if (!v->is_string()) return Error::New("json: not a string");
  return v->get<std::string>();
}

std::string CompactJsonText(std::string_view valid) {
  std::string out;
  out.reserve(valid.size());
  bool inString = false, escaped = false;
  for (char c : valid) {
    if (inString) {
      // Tracks escapes so that in "a \" b" the inner quote does not end the string and the blanks
      // around it are kept.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (isSpace(c)) {
      continue;
    } else if (c == '"') {
      inString = true;
    }
    out += c;
  }
  // The mark is not white space, so the loop copies it and it is taken off here.
  if (out.substr(0, 3) == "\xEF\xBB\xBF") out.erase(0, 3);
  return out;
}

// Needs trimmed text: a leading blank, like empty text, would fall through to "number".
std::string_view JsonTextType(std::string_view valid) {
  switch (valid.empty() ? '\0' : valid[0]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

}  // namespace marvek::base
