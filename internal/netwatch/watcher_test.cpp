/*
 * Runs the real watcher against the kernel in a private network, changing interfaces with the `ip`
 * command. The main test builds a link with a default route, opens the watcher, fills an uplink
 * judge from the initial dump, then makes changes and waits for the matching event after each. The
 * events gathered on the way are fed to the judge at the end, which ties the parser, the socket
 * and the judge together. A second test checks that a quiet network leaves the descriptor
 * unreadable.
 */
#include "internal/netwatch/watcher.h"

#include <net/if.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/poll.h"
#include "internal/netwatch/uplink.h"
#include "testing/netns.h"

namespace marvek::netwatch {
namespace {

using namespace std::chrono_literals;

// For commands joined by `&&` the status is zero only when all of them succeeded.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Reads until `want` holds of an event, waiting on the descriptor (at most 5 s in all).
template <class F>
bool awaitEvent(Watcher& w, F want, std::vector<Event>* seen) {
  // One deadline for all rounds, so a stream of unwanted events cannot extend the wait.
  const auto end = base::Clock::now() + 5s;
  for (int rounds = 0; rounds < 1000; ++rounds) {
    // Reading comes before waiting, since the event may already be queued when the command
    // returns.
    auto got = w.Read();
    if (!got.ok()) return false;
    for (const Event& e : *got) {
      // Recorded before the check, so the matching event is in `seen` too. Events after it in the
      // same batch are not.
      seen->push_back(e);
      if (want(e)) return true;
    }
    if (base::WaitFd(base::Context::Background(), w.Fd(), POLLIN, end)) return false;
  }
  return false;
}

TEST(Watcher, SeesLinksAddressesAndRoutesInItsOwnNetwork) {
  MARVEK_REQUIRE_PRIVATE_NETWORK();
  ASSERT_TRUE(run("ip link add nw-a type veth peer name nw-b"));
  // A veth end has a carrier only while its peer is up, so nw-b must be up for nw-a to be running.
  ASSERT_TRUE(run("ip addr add 192.0.2.2/24 dev nw-a && ip link set nw-b up && ip link set nw-a up"));
  ASSERT_TRUE(run("ip route add default via 192.0.2.1 dev nw-a"));

  auto w = Open();
  ASSERT_TRUE(w.ok()) << w.error().text();
  Uplink u("marvek0");
  for (const Event& e : (*w)->Initial()) (void)u.Feed(e);
  EXPECT_EQ(u.Interfaces(), std::vector<std::string>{"nw-a"}) << "the dump shows the default route";
  const int index = static_cast<int>(::if_nametoindex("nw-a"));

  std::vector<Event> seen;
  ASSERT_TRUE(run("ip link set nw-a down"));
  EXPECT_TRUE(awaitEvent(
      **w,
      [&](const Event& e) {
        const Link* l = std::get_if<Link>(&e);
        return l && l->index == index && !l->Up() && l->name == "nw-a";
      },
      &seen));
  ASSERT_TRUE(run("ip link set nw-a up && ip addr add 198.51.100.7/24 dev nw-a"));
  EXPECT_TRUE(awaitEvent(
      **w,
      [&](const Event& e) {
        const Addr* a = std::get_if<Addr>(&e);
        return a && a->index == index && a->added && a->address == "198.51.100.7";
      },
      &seen));
  ASSERT_TRUE(run("ip route replace default via 198.51.100.1 dev nw-a"));
  EXPECT_TRUE(awaitEvent(
      **w,
      [&](const Event& e) {
        const Route* r = std::get_if<Route>(&e);
        return r && r->added && r->dstLen == 0 && r->gateway == "198.51.100.1" && r->oif == index;
      },
      &seen));
  std::string why;
  for (const Event& e : seen) {
    // Keeps the first answer alone; what the later address and route events yield is not compared.
    if (std::string w2 = u.Feed(e); !w2.empty() && why.empty()) why = w2;
  }
  EXPECT_EQ(why, "uplink nw-a went down");
}

TEST(Watcher, AnIdleWatcherIsNotReadable) {
  MARVEK_REQUIRE_PRIVATE_NETWORK();
  auto w = Open();
  ASSERT_TRUE(w.ok()) << w.error().text();
  // Drains whatever arrived between the subscription and the end of the dump, so that the poll
  // below sees new notifications only.
  auto got = (*w)->Read();
  ASSERT_TRUE(got.ok());
  pollfd p{(*w)->Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0);
}

}  // namespace
}  // namespace marvek::netwatch
