// marvek-panel-sim: a panel to develop and demonstrate against, built from the tests' fake
// panel. It serves every panel endpoint the service uses over plain HTTP, approves each
// device sign-in after a few pending polls, lists the simulated servers and hands out
// configurations the stand-in tunnel core accepts. Not shipped.
//
//   marvek-panel-sim [--listen ADDR:PORT] [--approve-after N]
//
// Its first line on standard output is "listening on URL", URL being the API base to give
// marvekd (MARVEK_API_BASE). SIGINT or SIGTERM stops it (exit 0); a bad command line exits 2,
// an address it cannot listen on 1.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "internal/base/build_config.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "testing/fake_panel.h"
#include "testing/sim/world.h"

namespace {

// "ADDR:PORT", "[V6ADDR]:PORT" or ":PORT" (127.0.0.1); the port in 0..65535.
bool SplitListen(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  const std::string digits = text.substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && port >= 0 && port <= 65535;
}

bool ParseCount(const std::string& text, int& n) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && n >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace marvek;
  // Blocked before the server's threads start, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  base::FlagSet flags("marvek-panel-sim", base::FdWriter(2));
  std::string listen, approveAfter;
  flags.StringVar(listen, "listen", "127.0.0.1:0", "listen on `ADDR:PORT` (port 0 picks a free one)");
  flags.StringVar(approveAfter, "approve-after", "2", "approve a sign-in after this many pending polls (`N`)");
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;
  std::string host;
  int port = 0, pending = 0;
  if (!SplitListen(listen, host, port)) {
    std::fprintf(stderr, "marvek-panel-sim: --listen takes ADDR:PORT, not \"%s\"\n", listen.c_str());
    return 2;
  }
  if (!ParseCount(approveAfter, pending)) {
    std::fprintf(stderr, "marvek-panel-sim: --approve-after takes a count, not \"%s\"\n", approveAfter.c_str());
    return 2;
  }

  try {
    testing::FakePanel panel(host, port);
    panel.Update([&](testing::FakePanel::Scenario& s) {
      s.pendingPolls = pending;
      s.pendingPerSignIn = true;
      s.linkCode = "DEMO2345";
      s.linkURL = std::string("https://") + base::kAccountSite + "/link?code=DEMO2345";
      s.servers = testing::sim::Servers();
      s.configFor = testing::sim::ConfigFor;
      s.recordRequests = false;  // it may run for days
    });
    std::printf("listening on %s\n", panel.URL().c_str());
    std::fflush(stdout);
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    std::fprintf(stderr, "marvek-panel-sim: %s, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "marvek-panel-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
