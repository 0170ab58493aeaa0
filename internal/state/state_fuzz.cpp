// libFuzzer target: arbitrary bytes as the state file's text. Decoding never crashes or
// throws; a record it accepts is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/state/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marvek::state;
  auto s = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s.ok()) return 0;
  auto again = Decode(Encode(*s));
  if (!again.ok() || !(*again == *s)) std::abort();
  return 0;
}
