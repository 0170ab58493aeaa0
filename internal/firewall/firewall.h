// The kill switch's packet filter: one nftables table, `table inet marvek`, that lets traffic
// leave this machine only through the tunnel interface (plus loopback, the local network,
// address configuration, the marked sockets of the tunnel core and of the service, and root's
// name lookups to the system's resolvers), and that redirects other name lookups into the
// tunnel while a session runs. TableText builds the table as text (pure); a Firewall installs
// it whole or removes it. The rules live in the kernel: they stay in force when the core or
// the service die, until Remove (or another Apply) changes them.
//
// Thread safety: ParseMode, ModeName, TableText and Resolvers are pure and may run on any
// thread at once. A Firewall's methods may be called from any thread; the nft one serialises
// its calls on its own lock, and each call is one kernel transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace marvek::firewall {

// The setting: off (no rules), on (rules from a connect until disconnect, sign-out or a clean
// stop), always (rules at every moment until the setting goes off).
enum class Mode { kOff, kOn, kAlways };
// "off", "on", "always"; anything else (other spellings and cases included): nullopt.
std::optional<Mode> ParseMode(std::string_view text);
// "off", "on", "always".
std::string_view ModeName(Mode m);

// The routing mark of the core's and the service's own sockets (sing-box route.default_mark,
// SO_MARK on the service's panel requests): 0x6d76 ("mv"). Packets carrying it pass the filter.
inline constexpr uint32_t kMark = 0x6d76;
// The table's name: `table inet marvek`. Other tables are never touched.
inline constexpr const char* kTable = "marvek";

struct Rules {
  // The tunnel interface: traffic leaving through it is accepted both ways. An interface
  // name as the kernel knows it (at most 15 bytes, no quotes, blanks or control bytes).
  std::string tunnelInterface = "marvek0";
  uint32_t mark = kMark;
  // A tunnel session runs: DNS to other resolvers is redirected into the tunnel; otherwise
  // it is dropped.
  bool session = false;
  // Where the core answers DNS: the far end of the tunnel interface's /30 and /126.
  std::string tunnelDNS4 = "172.19.0.2";
  std::string tunnelDNS6 = "fdfe:dcba:9876::2";
  // The system's configured resolvers (IPv4 and IPv6 literals), reachable on port 53 from
  // root's sockets only.
  std::vector<std::string> resolvers;
};

// The whole table as nft text ("table inet marvek { ... }"), one rule per line, in the layout
// `nft list table inet marvek` prints it back (tabs, set elements in address order, a single
// element without braces). Deterministic. Resolvers that are not IPv4 or IPv6 literals are
// left out (Apply refuses them).
std::string TableText(const Rules& r);

// The nameserver addresses of a resolv.conf text, the way the C library reads them: lines
// "nameserver ADDRESS", the first three valid IPv4 or IPv6 literals, an IPv6 zone
// ("%eth0") cut off, in canonical form, duplicates once. Other lines and addresses are skipped.
std::vector<std::string> Resolvers(std::string_view resolvConf);

// Installs and removes the table; the service's seam (tests and the service's Env hold a
// shared_ptr<Firewall>).
class Firewall {
 public:
  virtual ~Firewall() = default;
  // Replaces the table inet marvek whole in one transaction (never a moment with half a
  // table or none; other tables untouched). On failure the table is left as it was.
  virtual base::Error Apply(const Rules& r) = 0;
  // Deletes the table inet marvek if present (absent is success).
  virtual base::Error Remove() = 0;
  // Whether Apply(r) would succeed, changing nothing: the same transaction is checked and
  // then dropped, never committed.
  virtual base::Error Check(const Rules& r) = 0;
};

// The real one, through libnftables. Errors are "nft: " and nft's own (first) message, or "invalid ..." for Rules that
// cannot be written as nft text (a quote in the interface name, an address that is not a literal of its family); the
// caller adds what it was doing.
std::shared_ptr<Firewall> NewNftFirewall();

}  // namespace marvek::firewall
