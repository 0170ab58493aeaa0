// The kill switch's benchmark: how long NftFirewall's Apply (a replace of the whole table, a
// session's table with two resolvers) and Remove take, as median and 99th percentile over a
// number of runs. Run it as root in a private network namespace (scripts/bench-firewall).
//
//   firewall-bench [RUNS]      (default 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/firewall/firewall.h"

namespace {

using Clock = std::chrono::steady_clock;

void Report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  std::printf("%-28s median %8.0f us   p99 %8.0f us   max %8.0f us   (%zu runs)\n", what, at(0.5), at(0.99), us.back(),
              us.size());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace marvek::firewall;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs < 1) {
    std::fprintf(stderr, "firewall-bench: RUNS must be a positive number\n");
    return 2;
  }
  auto fw = NewNftFirewall();
  Rules rules;
  rules.session = true;
  rules.resolvers = {"192.0.2.53", "2001:db8::53"};
  std::vector<double> apply, replace, remove;
  auto timed = [](std::vector<double>& into, auto&& call) {
    const auto t0 = Clock::now();
    auto err = call();
    into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (err) {
      std::fprintf(stderr, "firewall-bench: %s\n", err.text().c_str());
      std::exit(1);
    }
  };
  for (int i = 0; i < runs; ++i) {
    timed(apply, [&] { return fw->Apply(rules); });    // onto no table
    timed(replace, [&] { return fw->Apply(rules); });  // replacing the same table
    timed(remove, [&] { return fw->Remove(); });
  }
  Report("Apply (onto no table)", apply);
  Report("Apply (replacing the table)", replace);
  Report("Remove", remove);
  return 0;
}
