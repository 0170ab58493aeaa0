// libFuzzer target: arbitrary bytes as the data of a control answer (the first byte picks the
// record), and as a whole answer line. Decoding never crashes or throws; a record that decodes
// encodes again, and that encoding decodes to a record that encodes the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/proto/proto.h"
#include "internal/proto/records.h"

namespace {

using namespace marvek;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void roundTrip(const base::Json& v) {
  T first;
  if (proto::FromJson(v, first)) return;
  const std::string text = base::Dump(proto::ToJson(first));
  auto parsed = base::ParseJson(text);
  check(parsed.ok());
  T second;
  check(!proto::FromJson(*parsed, second));
  check(base::Dump(proto::ToJson(second)) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)proto::DecodeResponse(text);
  auto v = base::ParseJson(text);
  if (!v.ok()) return 0;
  switch (data[0] % 14) {
    case 0:
      roundTrip<proto::Status>(*v);
      break;
    case 1:
      roundTrip<proto::Device>(*v);
      break;
    case 2:
      roundTrip<proto::ConnectedServer>(*v);
      break;
    case 3:
      roundTrip<proto::Server>(*v);
      break;
    case 4:
      roundTrip<proto::Paused>(*v);
      break;
    case 5:
      roundTrip<proto::LoginInfo>(*v);
      break;
    case 6:
      roundTrip<proto::LoginState>(*v);
      break;
    case 7:
      roundTrip<proto::ActivateResult>(*v);
      break;
    case 8:
      roundTrip<proto::ConnectArgs>(*v);
      break;
    case 9:
      roundTrip<proto::LogoutArgs>(*v);
      break;
    case 10:
      roundTrip<proto::AutoConnectArgs>(*v);
      break;
    case 12:
      roundTrip<proto::KillSwitchArgs>(*v);
      break;
    case 13:
      roundTrip<proto::KillSwitchInfo>(*v);
      break;
    default: {
      std::vector<proto::Server> list;
      (void)proto::FromJson(*v, list);
    }
  }
  return 0;
}
