#include "internal/daemon/pick.h"

#include <algorithm>
#include <string>

#include "internal/base/quote.h"
#include "internal/base/unicode.h"
#include "internal/daemon/errors.h"

namespace marvek::daemon {

namespace {

base::Error noMatch(const std::string& why) {
  return base::Error::Wrap(ErrNoMatchingServer.text() + ": " + why, ErrNoMatchingServer);
}

// True when a is the better choice by load: rank, then name, then id.
bool betterByLoad(int rankA, const api::Server& a, int rankB, const api::Server& b) {
  if (rankA != rankB) return rankA < rankB;
  if (a.Name != b.Name) return a.Name < b.Name;
  return a.ID < b.ID;
}

}  // namespace

int loadRank(std::string_view load) {
  const std::string l = base::ToLower(load);
  if (l == "low") return 0;
  if (l == "medium") return 1;
  if (l == "high") return 2;
  return 3;
}

base::Result<api::Server> PickServer(const std::vector<api::Server>& servers, std::string_view server,
                                     std::string_view country) {
  server = base::TrimSpace(server);
  country = base::TrimSpace(country);
  if (!server.empty() && !country.empty()) return base::Error::New("choose either a server or a country, not both");

  if (!server.empty()) {
    for (const api::Server& s : servers) {
      if (!base::EqualFold(s.ID, server) && !base::EqualFold(s.Name, server)) continue;
      if (s.Online()) return s;
      return noMatch(base::ClipText(s.Name) + " is offline");
    }
    return noMatch("no server with id or name " + base::Quote(base::ClipText(server)));
  }

  // The best by load, the earlier record winning a full tie: what a stable sort by the three
  // keys would put first.
  const api::Server* best = nullptr;
  int bestRank = 0;
  for (const api::Server& s : servers) {
    if (!s.Online() || (!country.empty() && !base::EqualFold(s.Country, country))) continue;
    const int rank = loadRank(s.Load);
    if (best == nullptr || betterByLoad(rank, s, bestRank, *best)) {
      best = &s;
      bestRank = rank;
    }
  }
  if (best != nullptr) return *best;
  if (!country.empty()) return noMatch("no online server in " + base::Quote(base::ClipText(base::ToUpper(country))));
  return noMatch("no server is online");
}

std::vector<proto::Server> serverList(const std::vector<api::Server>& servers) {
  std::vector<proto::Server> out;
  out.reserve(servers.size());
  for (const api::Server& s : servers) {
    out.push_back(proto::Server{s.ID, s.Name, s.Country, s.City, s.Region, s.Status, s.Load, s.Protocols});
  }
  // std::string compares bytes as unsigned values: capitals sort before small letters.
  std::stable_sort(out.begin(), out.end(), [](const proto::Server& a, const proto::Server& b) {
    if (a.country != b.country) return a.country < b.country;
    return a.name < b.name;
  });
  return out;
}

}  // namespace marvek::daemon
