// libFuzzer target: arbitrary bytes as a panel answer body. The first byte picks what reads it:
// the error envelope of a refusal (with a status made from the next byte), or the decoder of
// one endpoint's answer. Nothing may crash or throw, and a refusal always has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/api/answers.h"
#include "internal/api/types.h"
#include "internal/base/json.h"

namespace {

using namespace marvek;

template <class T>
void decode(std::string_view body) {
  auto v = base::ParseJson(body);
  if (!v.ok()) return;
  T out;
  (void)api::FromJson(*v, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 8) {
    case 0: {
      const api::Error e = api::ParseError(400 + data[1] % 200, body);
      if (e.Text().empty() || e.ToError().text() != e.Text()) std::abort();
      (void)api::IsSessionEnded(e.ToError());
      break;
    }
    case 1:
      decode<api::LinkStart>(body);
      break;
    case 2:
      decode<api::PollAnswer>(body);
      break;
    case 3:
      decode<api::RegistrationAnswer>(body);
      break;
    case 4:
      decode<api::Tokens>(body);
      break;
    case 5:
      decode<api::ServerList>(body);
      break;
    case 6: {
      api::Config c;
      if (!api::DecodeConfig(body, c)) (void)c.ServerID();
      break;
    }
    default:
      decode<api::ActivateAnswer>(body);
  }
  return 0;
}
