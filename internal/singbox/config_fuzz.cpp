// libFuzzer target: arbitrary bytes as a candidate's payload (the first byte picks the
// candidate's protocol label). Build must never crash or throw, and whatever document it
// writes must hold only the keys the builder knows.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/singbox/config.h"

namespace {

using marvek::base::Json;
namespace sb = marvek::singbox;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkKeys(const Json& obj, const std::set<std::string>& allowed) {
  check(obj.is_object());
  for (const auto& [k, v] : obj.items()) check(allowed.count(k) == 1);
}

// No whole number may be written with a fraction anywhere in the document.
void checkNumbers(const Json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::fabs(d) < 9.2e18) check(std::trunc(d) != d);
  } else if (v.is_structured()) {
    for (const auto& e : v) checkNumbers(e);
  }
}

void checkOutbound(const Json& o) {
  const std::string type = o.at("type").get<std::string>();
  std::set<std::string> keys = {"type", "server", "server_port", "tls", "domain_resolver", "tag"};
  const auto row = sb::allowedFields().find(type);
  check(row != sb::allowedFields().end());
  for (std::string_view k : row->second) keys.emplace(k);
  checkKeys(o, keys);
  check(o.at("server_port").is_number_integer());
  check(o.contains("tls") == (type != "shadowsocks"));
  if (o.contains("tls")) {
    const Json& tls = o["tls"];
    checkKeys(tls, {"enabled", "server_name", "alpn", "utls", "reality"});
    check(tls.at("enabled") == true);
    if (tls.contains("reality")) checkKeys(tls["reality"], {"enabled", "public_key", "short_id"});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string_view labels[] = {"", "vless-reality", "hysteria2", "tuic", "shadowsocks", "vless"};
  std::string_view label;
  if (size > 0) {
    label = labels[data[0] % std::size(labels)];
    data++;
    size--;
  }
  const std::string payload(reinterpret_cast<const char*>(data), size);

  // The single outbound, and the same one twice (numbered tags and the URL-test group).
  for (size_t copies : {1, 2}) {
    std::vector<sb::Candidate> candidates(copies, sb::Candidate{std::string(label), payload});
    sb::Built b = sb::Build(candidates, "", "", "");
    if (!b.err) {
      check(b.skipped.empty() && b.labels.size() == copies);
      auto doc = marvek::base::ParseJson(b.document);
      check(doc.ok());
      checkNumbers(*doc);
      const Json& outbounds = doc->at("outbounds");
      check(outbounds.size() == (copies == 1 ? 2 : copies + 2));
      for (size_t i = 0; i < copies; i++) checkOutbound(outbounds[i]);
    } else {
      check(b.document.empty() && b.labels.empty() && b.skipped.size() == copies);
    }
  }
  return 0;
}
