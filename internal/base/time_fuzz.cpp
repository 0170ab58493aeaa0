// libFuzzer target: arbitrary bytes as RFC 3339 text. Parse never crashes; a time it accepts is
// written back in UTC and parsed again to the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using marvek::base::Time;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = Time::Parse(text);
  if (!t.ok()) return 0;
  auto again = Time::Parse(t->RFC3339In(0));
  if (!again.ok() || *again != *t) std::abort();
  (void)t->RFC3339();
  return 0;
}
