// Byte-exact views into JSON text that has already been parsed successfully: the text of one
// member of an object by its name, as the sender wrote it (over the general views of
// base/json_text.h, which also trims and splits arrays). The panel client keeps tunnel
// profile payloads this way.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace marvek::api {

// The exact text of the value of member `key` of the object whose text is `object` (no
// surrounding white space); the last one when the key repeats, as the parser keeps it.
// nullopt when `object` is not an object or has no such member.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view key);

}  // namespace marvek::api
