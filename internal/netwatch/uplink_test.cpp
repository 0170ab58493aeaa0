/*
 * Drives the uplink judge with hand-made events and the debounce with a fake clock, so neither
 * needs a real network or real waiting. Small builders fill in the event fields, and a table of
 * cases replays events on top of one common starting machine, comparing the non-empty answers in
 * order. The debounce tests move the clock to just before and exactly onto the due time, then past
 * the upper limit of an unending burst.
 */
#include "internal/netwatch/uplink.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace marvek::netwatch {
namespace {

using namespace std::chrono_literals;

// The down case below passes IFF_UP without IFF_RUNNING and expects "went down", so both flags are
// needed for a link that counts as up.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

Link link(int index, const std::string& name, unsigned flags = kUp) { return Link{index, name, flags, false}; }
// A colon in the text selects IPv6. The prefix length is 24 for both families, so an added address
// and its later removal have the same key.
Addr addr(int index, const std::string& a, bool added = true, int scope = RT_SCOPE_UNIVERSE) {
  return Addr{index, a.find(':') == std::string::npos ? AF_INET : AF_INET6, a, 24, scope, added};
}
// An empty gateway has no colon and so makes an IPv4 route. `replaces` stays false; the case that
// needs it builds its Route by hand.
Route def(int oif, const std::string& gw, uint32_t metric = 100, bool added = true, uint32_t table = RT_TABLE_MAIN) {
  return Route{gw.find(':') == std::string::npos ? AF_INET : AF_INET6, table, 0, gw, oif, metric, added, false};
}

// A machine with two uplinks (eth0 carrying the default route, eth1 idle), the tunnel, another
// VPN's interface and a bridge without a default route.
std::vector<Event> machine() {
  // The tun3 link lacks IFF_POINTOPOINT on purpose: its name alone must get it ignored, whereas
  // wg0 has both the name and the flag.
  return {link(1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING),
          link(2, "eth0"),
          link(3, "eth1"),
          link(4, "marvek0", kUp | IFF_POINTOPOINT),
          link(5, "wg0", kUp | IFF_POINTOPOINT),
          link(6, "br0"),
          link(7, "tun3", kUp),
          addr(2, "198.51.100.2"),
          addr(3, "203.0.113.2"),
          addr(6, "10.77.0.2"),
          def(2, "198.51.100.1")};
}

TEST(Uplink, TellsWhatChangedAboutTheWayOut) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> want;  // the non-empty answers, in order
  };
  const std::vector<Case> cases = {
      {"default route moved",
       {def(2, "198.51.100.1", 100, false), def(3, "203.0.113.1")},
       {"default route via eth0 removed", "default route via eth1 added"}},
      {"replaced in place", {def(3, "203.0.113.1", 50)}, {"default route moved from eth0 to eth1"}},
      {"replaced by the kernel in place",
       {Route{AF_INET, RT_TABLE_MAIN, 0, "203.0.113.1", 3, 100, true, true}},
       {"default route moved from eth0 to eth1"}},
      {"a worse route elsewhere", {def(3, "203.0.113.1", 200)}, {}},
      {"gateway changed",
       {def(2, "198.51.100.254"), def(2, "198.51.100.1", 100, false)},
       {"default route of eth0 moved from gateway 198.51.100.1 to 198.51.100.254"}},
      {"the same route again (a refresh)", {def(2, "198.51.100.1")}, {}},
      {"uplink down and up",
       {link(2, "eth0", IFF_UP), link(2, "eth0")},
       {"uplink eth0 went down", "uplink eth0 came up"}},
      {"uplink flags that keep it up", {link(2, "eth0", kUp | IFF_PROMISC)}, {}},
      {"uplink deleted", {Link{2, "eth0", 0, true}}, {"uplink eth0 is gone"}},
      {"uplink address changed",
       {addr(2, "198.51.100.2", false), addr(2, "198.51.100.3")},
       {"address of eth0 changed", "address of eth0 changed"}},
      {"uplink address seen again", {addr(2, "198.51.100.2")}, {}},
      {"link-local address on the uplink", {addr(2, "fe80::1", true, RT_SCOPE_LINK)}, {}},
      {"tunnel interface changes",
       {link(4, "marvek0", IFF_POINTOPOINT), link(4, "marvek0", kUp | IFF_POINTOPOINT), addr(4, "172.19.0.1"),
        def(4, "", 0)},
       {}},
      {"another VPN's default route", {def(5, "", 0), def(7, "", 0)}, {}},
      {"unrelated interface",
       {link(6, "br0", IFF_UP), link(6, "br0"), addr(6, "10.77.0.3"), addr(3, "203.0.113.9")},
       {}},
      {"another table", {def(3, "203.0.113.1", 0, true, 2022)}, {}},
      {"a prefix route", {Route{AF_INET, RT_TABLE_MAIN, 24, "", 3, 0, true, false}}, {}},
      {"IPv6 default appears", {def(3, "2001:db8::1")}, {"default route via eth1 added"}},
  };
  for (const Case& c : cases) {
    Uplink u("marvek0");
    // Answers to the setup are dropped, since its default route is itself reported as added. A new
    // judge for each case keeps state from leaking into the next.
    for (const Event& e : machine()) (void)u.Feed(e);
    ASSERT_EQ(u.Interfaces(), std::vector<std::string>{"eth0"});
    std::vector<std::string> got;
    for (const Event& e : c.events) {
      if (std::string why = u.Feed(e); !why.empty()) got.push_back(why);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Uplink, TheConfiguredTunnelNameIsIgnored) {
  // "vpn7" has no tunnel prefix and its link is not point-to-point, so the configured name is the
  // only reason to ignore it.
  Uplink u("vpn7");
  (void)u.Feed(link(2, "eth0"));
  (void)u.Feed(link(9, "vpn7"));
  (void)u.Feed(def(2, "198.51.100.1"));
  // Metric 0 would beat eth0's 100 if the interface were not ignored.
  EXPECT_EQ(u.Feed(def(9, "", 0)), "");
  EXPECT_EQ(u.Interfaces(), std::vector<std::string>{"eth0"});
}

TEST(Debounce, ABurstIsOneRestart) {
  base::FakeClock clock;
  Debounce d(clock);
  EXPECT_FALSE(d.Due());
  EXPECT_EQ(d.Take(), "");
  const auto t0 = clock.Now();
  d.Note("uplink eth0 went down");
  EXPECT_EQ(d.Due(), t0 + 1s);
  clock.Advance(400ms);
  d.Note("uplink eth0 came up");
  // The repeated text still moves the due time but is not listed twice.
  d.Note("uplink eth0 went down");
  EXPECT_EQ(d.Due(), t0 + 1400ms) << "the quiet second counts from the last change";
  // 400 + 999 ms is 1 ms short of the due 1400 ms. The next step lands exactly on it, which
  // already counts as due.
  clock.Advance(999ms);
  EXPECT_EQ(d.Take(), "");
  clock.Advance(1ms);
  EXPECT_EQ(d.Take(), "uplink eth0 went down; uplink eth0 came up");
  EXPECT_FALSE(d.Due());
  EXPECT_EQ(d.Take(), "");
}

TEST(Debounce, ChangesThatNeverStopStillRestartWithinThreeSeconds) {
  base::FakeClock clock;
  Debounce d(clock);
  const auto t0 = clock.Now();
  // Notes fall at 0, 0.5, up to 4.5 s. The first five calls of Take run at 0.5 to 2.5 s, before
  // the limit; from 3 s on Take is left alone so that the burst stays pending.
  for (int i = 0; i < 10; ++i) {
    d.Note("address of eth0 changed");
    clock.Advance(500ms);
    if (i < 5) {
      EXPECT_EQ(d.Take(), "") << i;
    }
  }
  // The quiet second alone would give 5.5 s; the limit from the first change wins.
  EXPECT_EQ(d.Due(), t0 + 3s);
  EXPECT_EQ(d.Take(), "address of eth0 changed");
}

}  // namespace
}  // namespace marvek::netwatch
