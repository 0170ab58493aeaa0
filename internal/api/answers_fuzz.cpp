// libFuzzer target: arbitrary bytes as a panel answer body. The first byte picks what reads it:
// the error envelope of a refusal (with a status made from the next byte), or the decoder of
// one endpoint's answer. Nothing may crash or throw, and a refusal always has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "internal/api/answers.h"
#include "internal/api/types.h"
#include "internal/base/json.h"

namespace {

using namespace marvek;

// One way of reading a body; `second` is the input's second byte.
using BodyReader = void (*)(uint8_t second, std::string_view body);

void refusal(uint8_t second, std::string_view body) {
  const api::Error e = api::ParseError(400 + second % 200, body);
  if (e.Text().empty() || e.ToError().text() != e.Text()) std::abort();
  (void)api::IsSessionEnded(e.ToError());
}

template <class T>
void decode(uint8_t, std::string_view body) {
  auto v = base::ParseJson(body);
  if (!v.ok()) return;
  T out;
  (void)api::FromJson(*v, out);
}

void config(uint8_t, std::string_view body) {
  api::Config c;
  if (!api::DecodeConfig(body, c)) (void)c.ServerID();
}

constexpr BodyReader kReaders[] = {
    refusal,
    decode<api::LinkStart>,
    decode<api::PollAnswer>,
    decode<api::RegistrationAnswer>,
    decode<api::Tokens>,
    decode<api::ServerList>,
    config,
    decode<api::ActivateAnswer>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  kReaders[data[0] % std::size(kReaders)](data[1], body);
  return 0;
}
