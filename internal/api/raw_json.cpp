#include "internal/api/raw_json.h"

#include <string>

#include "internal/base/json.h"

namespace marvek::api {

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A forward cursor over valid JSON text. Every step is iterative, so deep nesting costs no
// stack.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  size_t pos() const { return i_; }
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  void Next() { i_++; }

  void SkipSpace() {
    while (!AtEnd() && IsJsonSpace(s_[i_])) i_++;
  }

  // At an opening quote: moves past the closing one.
  bool SkipString() {
    if (Peek() != '"') return false;
    for (i_++; i_ < s_.size(); i_++) {
      if (s_[i_] == '\\') {
        i_++;
      } else if (s_[i_] == '"') {
        i_++;
        return true;
      }
    }
    return false;
  }

  // Moves past one value (at its first byte); false on malformed text.
  bool SkipValue() {
    const char c = Peek();
    if (c == '"') return SkipString();
    if (c != '{' && c != '[') {
      const size_t start = i_;
      while (!AtEnd() && !IsJsonSpace(s_[i_]) && s_[i_] != ',' && s_[i_] != ']' && s_[i_] != '}' && s_[i_] != ':') i_++;
      return i_ > start;
    }
    size_t depth = 0;
    while (!AtEnd()) {
      const char d = s_[i_];
      if (d == '"') {
        if (!SkipString()) return false;
        continue;
      }
      if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) {
          i_++;
          return true;
        }
      }
      i_++;
    }
    return false;
  }

  std::string_view Slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The decoded text of a string token (with its quotes).
bool KeyEquals(std::string_view token, std::string_view key) {
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  auto v = base::ParseJson(token);
  return v.ok() && v->is_string() && v->get_ref<const std::string&>() == key;
}

}  // namespace

std::string_view TrimJsonSpace(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty() && IsJsonSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsJsonSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> RawMember(std::string_view object, std::string_view key) {
  Cursor c(object);
  if (c.Peek() != '{') return std::nullopt;
  c.Next();
  std::optional<std::string_view> found;
  c.SkipSpace();
  if (c.Peek() == '}') return std::nullopt;
  for (;;) {
    c.SkipSpace();
    const size_t keyStart = c.pos();
    if (!c.SkipString()) return std::nullopt;
    const std::string_view token = c.Slice(keyStart, c.pos());
    c.SkipSpace();
    if (c.Peek() != ':') return std::nullopt;
    c.Next();
    c.SkipSpace();
    const size_t valueStart = c.pos();
    if (!c.SkipValue()) return std::nullopt;
    if (KeyEquals(token, key)) found = c.Slice(valueStart, c.pos());
    c.SkipSpace();
    if (c.Peek() == ',') {
      c.Next();
      continue;
    }
    if (c.Peek() == '}') return found;
    return std::nullopt;
  }
}

std::optional<std::vector<std::string_view>> RawElements(std::string_view array) {
  Cursor c(array);
  if (c.Peek() != '[') return std::nullopt;
  c.Next();
  std::vector<std::string_view> out;
  c.SkipSpace();
  if (c.Peek() == ']') return out;
  for (;;) {
    c.SkipSpace();
    const size_t start = c.pos();
    if (!c.SkipValue()) return std::nullopt;
    out.push_back(c.Slice(start, c.pos()));
    c.SkipSpace();
    if (c.Peek() == ']') return out;
    if (c.Peek() != ',') return std::nullopt;
    c.Next();
  }
}

}  // namespace marvek::api
