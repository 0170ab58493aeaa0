/*
 * Finds a member's raw value by walking the object's members.
 */
#include "internal/api/raw_json.h"

#include "internal/base/json_text.h"

namespace marvek::api {

std::optional<std::string_view> RawMember(std::string_view object, std::string_view key) {
  auto members = base::RawMembers(object);
  if (!members) return std::nullopt;
  std::optional<std::string_view> found;
  for (const base::RawJsonMember& m : *members) {
    // Names are compared decoded, so an escaped spelling of the key matches too.
    auto name = base::JsonStringValue(m.key);
    if (name.ok() && *name == key) found = m.value;
  }
  return found;
}

}  // namespace marvek::api
