// Byte-exact views into JSON text that has already been parsed successfully: the text of one
// member of an object or of every element of an array, as the sender wrote it (over the
// general views of base/json_text.h). The panel client keeps tunnel profile payloads this way.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace marvek::api {

// `text` without JSON white space (and a leading UTF-8 byte order mark) around it.
std::string_view TrimJsonSpace(std::string_view text);

// The exact text of the value of member `key` of the object whose text is `object` (no
// surrounding white space); the last one when the key repeats, as the parser keeps it.
// nullopt when `object` is not an object or has no such member.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view key);

// The exact text of every element of the array whose text is `array` (no surrounding white
// space), in order, found in one pass over it; nullopt when `array` is not an array.
std::optional<std::vector<std::string_view>> RawElements(std::string_view array);

}  // namespace marvek::api
