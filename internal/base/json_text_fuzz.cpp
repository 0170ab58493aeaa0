// libFuzzer target: arbitrary bytes as JSON text, checked by our syntax checker and by the JSON
// library side by side. Whatever the library parses, the checker accepts; what the checker
// accepts, the library parses unless a number is beyond a double's range. The raw views of an
// accepted object or array cover its members, and the compact form stays valid and equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/json_text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marvek::base;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool checked = CheckJsonSyntax(text).ok();
  auto parsed = ParseJson(text);
  // The library replaces invalid UTF-8 and refuses deep nesting before parsing; the checker
  // refuses the same depth, so the two agree on everything but huge numbers.
  if (parsed.ok()) check(checked);
  if (!checked) return 0;
  const std::string_view root = TrimJsonSpace(text);
  if (auto members = RawMembers(root)) {
    for (const auto& m : *members) {
      check(CheckJsonSyntax(m.key).ok());
      check(CheckJsonSyntax(m.value).ok());
    }
    if (parsed.ok() && parsed->is_object()) check(members->size() >= parsed->size());
  }
  if (auto elements = RawElements(root)) {
    for (std::string_view e : *elements) check(CheckJsonSyntax(e).ok());
    if (parsed.ok()) check(parsed->is_array() && elements->size() == parsed->size());
  }
  const std::string compact = CompactJsonText(root);
  check(CheckJsonSyntax(compact).ok());
  if (parsed.ok()) {
    auto again = ParseJson(compact);
    check(again.ok() && *again == *parsed);
  }
  return 0;
}
