// The Firewall that installs the table through libnftables. Every call is one nft batch, and
// one batch is one kernel transaction: the kernel takes all of it or none of it.
#include <arpa/inet.h>
#include <nftables/libnftables.h>

#include <string>
#include <string_view>

#include "internal/base/mutex.h"
#include "internal/firewall/firewall.h"

namespace marvek::firewall {

namespace {

// Adding the table first makes the delete succeed when there is none: a replace on a
// machine without the table, and a Remove of an absent table, need no second look.
std::string ClearText() {
  const std::string name = std::string("inet ") + kTable;
  return "table " + name + "\ndelete table " + name + "\n";
}

bool IsLiteral(int family, const std::string& text) {
  unsigned char buf[16];
  return inet_pton(family, text.c_str(), buf) == 1;
}

// Rules that cannot be written as nft text are refused before nft sees them; the rest (an
// over-long interface name) is nft's to refuse, in its own words.
base::Error Invalid(const Rules& r) {
  if (r.tunnelInterface.empty()) return base::Error::New("invalid tunnel interface name: empty");
  for (unsigned char c : r.tunnelInterface) {
    if (c <= ' ' || c == '"' || c == '\\' || c >= 0x7f) {
      return base::Error::New("invalid tunnel interface name \"" + r.tunnelInterface + "\"");
    }
  }
  if (!IsLiteral(AF_INET, r.tunnelDNS4)) return base::Error::New("invalid tunnel DNS address \"" + r.tunnelDNS4 + "\"");
  if (!IsLiteral(AF_INET6, r.tunnelDNS6))
    return base::Error::New("invalid tunnel DNS address \"" + r.tunnelDNS6 + "\"");
  for (const auto& a : r.resolvers) {
    if (!IsLiteral(AF_INET, a) && !IsLiteral(AF_INET6, a)) {
      return base::Error::New("invalid resolver address \"" + a + "\"");
    }
  }
  return {};
}

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// nft reports "Error: MESSAGE", then a line of the input and a caret line, once per refused
// part (one refused rule can give dozens). For a buffer the echoed line is not the refused
// one, so only the first message is kept.
base::Error NftError(std::string_view report) {
  const size_t at = report.find("Error: ");
  if (at == std::string_view::npos) {
    const auto all = Trim(report);
    return base::Error::New("nft: " + std::string(all.empty() ? "the command failed" : all));
  }
  const std::string_view rest = report.substr(at + 7);
  return base::Error::New("nft: " + std::string(Trim(rest.substr(0, rest.find('\n')))));
}

class NftFirewall final : public Firewall {
 public:
  NftFirewall() = default;
  ~NftFirewall() override {
    base::MutexLock l(mu_);
    if (ctx_ != nullptr) nft_ctx_free(ctx_);
  }
  NftFirewall(const NftFirewall&) = delete;
  NftFirewall& operator=(const NftFirewall&) = delete;

  base::Error Apply(const Rules& r) override {
    if (auto err = Invalid(r)) return err;
    return Run(ClearText() + TableText(r));
  }

  base::Error Remove() override { return Run(ClearText()); }

  base::Error Check(const Rules& r) override {
    if (auto err = Invalid(r)) return err;
    return Run(ClearText() + TableText(r), true);
  }

 private:
  // With `dryRun`, nft's check mode: the kernel sees the batch and aborts it.
  base::Error Run(const std::string& text, bool dryRun = false) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    if (ctx_ == nullptr) {
      ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
      if (ctx_ == nullptr) return base::Error::New("nft: cannot make a context");
      // Both streams go to buffers, never to the service's own standard streams.
      nft_ctx_buffer_output(ctx_);
      nft_ctx_buffer_error(ctx_);
    }
    nft_ctx_set_dry_run(ctx_, dryRun);
    const int rc = nft_run_cmd_from_buffer(ctx_, text.c_str());
    // Reading a buffer also empties it for the next call.
    nft_ctx_get_output_buffer(ctx_);
    const std::string report = nft_ctx_get_error_buffer(ctx_);
    if (rc != 0) return NftError(report);
    return {};
  }

  base::Mutex mu_;
  // One context for the object's life: its cache and symbol tables are made once.
  nft_ctx* ctx_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace

std::shared_ptr<Firewall> NewNftFirewall() { return std::make_shared<NftFirewall>(); }

}  // namespace marvek::firewall
