#include "internal/proto/line_assembler.h"

#include <algorithm>
#include <cstring>

namespace marvek::proto {

LineAssembler::State LineAssembler::Feed(std::string_view bytes) {
  // Bytes past the read limit are never looked at, as readLine never reads them.
  bytes = bytes.substr(0, Room());
  if (const void* lf = std::memchr(bytes.data(), '\n', bytes.size())) {
    line_.append(bytes.data(), static_cast<const char*>(lf) - bytes.data() + 1);
    return line_.size() > maxLine_ ? State::kTooLarge : State::kLine;
  }
  line_.append(bytes);
  return line_.size() > maxLine_ ? State::kTooLarge : State::kMore;
}

}  // namespace marvek::proto
