// JSON as text: a syntax check and byte-exact views of members and elements, for values that
// must travel unparsed. Unlike the JSON library, these accept numbers of any size (1e999 is
// valid JSON that no double holds), so a request or an answer is judged by its syntax alone,
// and raw members ("args", a profile's "payload") keep every token as the sender wrote it.
// Each function reads its input once, front to back, without recursion.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace marvek::base {

// Empty when `text` is exactly one JSON value, white space (and a leading UTF-8 byte order
// mark) around it allowed, nested at most kMaxJsonDepth deep. Strings are checked for their
// escapes and raw control characters, not for valid UTF-8. The error names the byte offset and
// never repeats the text.
Error CheckJsonSyntax(std::string_view text);

// `text` without JSON white space (and a leading UTF-8 byte order mark) around it.
std::string_view TrimJsonSpace(std::string_view text);

// One member of an object: the key's token (with its quotes, escapes as written) and the
// value's text.
struct RawJsonMember {
  std::string_view key;
  std::string_view value;
};

// The members of the object whose text (valid JSON, no white space around it) is `object`, in
// the order written; nullopt when it is not an object.
std::optional<std::vector<RawJsonMember>> RawMembers(std::string_view object);
// The elements of an array, likewise; nullopt when it is not an array.
std::optional<std::vector<std::string_view>> RawElements(std::string_view array);

// The text of a string token (with its quotes), escapes decoded.
Result<std::string> JsonStringValue(std::string_view token);

// Valid JSON text without the white space between its tokens; every token stays byte for byte.
std::string CompactJsonText(std::string_view valid);

// "object", "array", "string", "number", "bool" or "null": the type of valid JSON text by its
// first byte.
std::string_view JsonTextType(std::string_view valid);

}  // namespace marvek::base
