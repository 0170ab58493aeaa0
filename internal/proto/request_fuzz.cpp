// libFuzzer target: arbitrary bytes as a control request line, decoded as the service does:
// the envelope, then every command's argument record from its raw "args". Nothing may crash
// or throw; a decoded request encodes again to a line that decodes to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.h"
#include "internal/proto/proto.h"
#include "internal/proto/records.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marvek;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto req = proto::DecodeRequest(line);
  if (!req.ok()) return 0;
  check(!req->cmd.empty());
  auto encoded = proto::EncodeRequest(*req);
  check(encoded.ok());
  auto again = proto::DecodeRequest(*encoded);
  check(again.ok() && again->cmd == req->cmd && again->args == req->args);
  if (req->args.empty()) return 0;
  auto args = base::ParseJson(req->args);
  if (!args.ok()) return 0;
  proto::ConnectArgs c;
  proto::LogoutArgs l;
  proto::AutoConnectArgs a;
  (void)proto::FromJson(*args, c);
  (void)proto::FromJson(*args, l);
  (void)proto::FromJson(*args, a);
  return 0;
}
