/*
 * Parses and serialises JSON with library parse exceptions turned into errors, and reads typed
 * fields from a parsed record. ParseJson checks depth and NUL bytes first, then repairs bad UTF-8
 * and hands the text to the library. A Reader sits over one parsed value and its reads are
 * chained: each looks its member up with Get and writes the caller's variable when the type fits.
 * The first failure is kept while later reads still run, so the outputs count only once Err() has
 * been checked.
 */
#include "internal/base/json.h"

#include <algorithm>
#include <limits>

#include "internal/base/unicode.h"

namespace marvek::base {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t ValidSeq(std::string_view s, size_t i) {
  // A U+FFFD really present in the text decodes to the same value but is three bytes wide, so
  // width 1 is what marks a bad byte.
  Rune r = DecodeRune(s, i);
  return r.value == kRuneError && r.width == 1 ? 0 : r.width;
}

// The library's message without its "[json.exception...] " prefix and without the text it read
// ("; last read: '...'"), which may be a secret from the input or any amount of it; clipped.
std::string StripPrefix(const char* what) {
  std::string s = what;
  // "[json.exception.parse_error.101] parse error at line 1, column 1: ..."
  if (!s.empty() && s[0] == '[') {
    auto p = s.find("] ");
    if (p != std::string::npos) s = s.substr(p + 2);
  }
  if (const size_t read = s.find("; last read: '"); read != std::string::npos) {
    // The last match is taken because the quoted input may hold the same characters; what is kept
    // starts at the ";", as in "; expected ']'".
    const size_t expected = s.rfind("'; expected ");
    s = s.substr(0, read) + (expected != std::string::npos && expected > read ? s.substr(expected + 1) : "");
  }
  return ClipText(s);
}

}  // namespace

// Stops at the first bracket past the limit: with limit 1, "[[" is already too deep. Stray closers
// never take the depth below zero, and malformed text is left for the parser to refuse.
bool JsonNestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '"') {
      for (i++; i < text.size() && text[i] != '"'; i++) {
        if (text[i] == '\\') i++;
      }
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      depth--;
    }
  }
  return false;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSeq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSeq(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<Json> ParseJson(std::string_view text) {
  // Writing or copying a value recurses once per level: refuse what would exhaust the stack.
  if (JsonNestsDeeperThan(text, kMaxJsonDepth)) return Error::New("exceeded max depth");
  // The library takes a NUL byte for the end of the input and would accept "1\0garbage"; a
  // raw NUL is invalid anywhere in JSON text.
  if (text.find('\0') != std::string_view::npos) return Error::New("syntax error: NUL byte in JSON text");
  try {
    // The library refuses ill-formed UTF-8, so it is replaced before parsing; valid text is parsed
    // without a copy. The replacement adds no quote, bracket or NUL, so the checks above still
    // hold.
    if (IsValidUTF8(text)) return Json::parse(text.begin(), text.end());
    std::string fixed = ToValidUTF8(text);
    return Json::parse(fixed);
  } catch (const std::exception& e) {
    return Error::New(StripPrefix(e.what()));
  }
}

// The `false` leaves non-ASCII text unescaped; the library's default error handler would throw on
// invalid UTF-8.
std::string Dump(const Json& v, int indent) { return v.dump(indent, ' ', false, Json::error_handler_t::replace); }

std::string Dump(const OJson& v, int indent) { return v.dump(indent, ' ', false, OJson::error_handler_t::replace); }

std::string JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

bool JsonToInt64(const Json& v, int64_t& out) {
  // is_number_integer() is also true for unsigned values, which need the range check below:
  // 9223372036854775808 is one past the int64 maximum and is refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// Keeps a pointer to `v`, which must outlive the Reader. For a non-object obj_ stays null, so the
// reads find nothing and this error remains the first.
Reader::Reader(const Json& v, std::string_view record) : record_(record) {
  if (v.is_object()) {
    obj_ = &v;
  } else if (!v.is_null()) {
    err_ = Error::New("json: cannot unmarshal " + JsonTypeName(v) + " into value of type " + record_);
  }
}

const Json* Reader::Get(std::string_view key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

Reader& Reader::Mismatch(std::string_view key, const Json& got, std::string_view want) {
  if (!err_) {
    err_ = Error::New("json: cannot unmarshal " + JsonTypeName(got) + " into field " + record_ + "." +
                      std::string(key) + " of type " + std::string(want));
  }
  return *this;
}

Reader& Reader::Str(std::string_view key, std::string& out) {
  if (const Json* v = Get(key)) {
    if (!v->is_string()) return Mismatch(key, *v, "string");
    out = v->get<std::string>();
  }
  return *this;
}

Reader& Reader::Bool(std::string_view key, bool& out) {
  if (const Json* v = Get(key)) {
    if (!v->is_boolean()) return Mismatch(key, *v, "bool");
    out = v->get<bool>();
  }
  return *this;
}

Reader& Reader::Int(std::string_view key, int64_t& out) {
  if (const Json* v = Get(key)) {
    int64_t n;
    if (!JsonToInt64(*v, n)) return Mismatch(key, *v, "int");
    out = n;
  }
  return *this;
}

Reader& Reader::Int(std::string_view key, int& out) {
  if (const Json* v = Get(key)) {
    int64_t n;
    // 2147483648 fits int64 but not int, so it is reported as a mismatch instead of being cut down
    // by the cast.
    if (!JsonToInt64(*v, n) || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      return Mismatch(key, *v, "int");
    }
    out = static_cast<int>(n);
  }
  return *this;
}

Reader& Reader::Float(std::string_view key, double& out) {
  if (const Json* v = Get(key)) {
    // Unlike Int, this takes either kind of number: 1 reads as 1.0.
    if (!v->is_number()) return Mismatch(key, *v, "float64");
    out = v->get<double>();
  }
  return *this;
}

Reader& Reader::Time(std::string_view key, base::Time& out) {
  if (const Json* v = Get(key)) {
    if (!v->is_string()) return Mismatch(key, *v, "time");
    auto t = base::Time::Parse(v->get<std::string>());
    if (!t.ok()) {
      // Text that is a string but no valid time reports the parser's own error, without the
      // field's name.
      if (!err_) err_ = t.error();
      return *this;
    }
    out = *t;
  }
  return *this;
}

Reader& Reader::Raw(std::string_view key, std::string& out) {
  // The text is written anew from the parsed value, so 2.50 comes out as 2.5; an absent or null
  // member leaves `out` as it was.
  if (const Json* v = Get(key)) out = Dump(*v);
  return *this;
}

Reader& Reader::Custom(std::string_view key, const std::function<Error(const Json&)>& fn) {
  if (const Json* v = Get(key)) {
    Error e = fn(*v);
    if (e && !err_) err_ = e;
  }
  return *this;
}

}  // namespace marvek::base
