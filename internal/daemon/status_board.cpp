#include "internal/daemon/status_board.h"

#include "internal/base/build_config.h"

namespace marvek::daemon {

namespace {

proto::Status compose(const StatusBoard::Parts& p) {
  proto::Status s;
  s.version = base::kVersion;
  s.loggedIn = p.account.loggedIn;
  s.autoConnect = p.account.autoConnect;
  s.lastError = p.lastErr;
  // The machine's setting, shown signed in or not.
  s.killSwitch = p.account.killSwitch;
  if (!s.loggedIn) {
    s.state = proto::kStateLoggedOut;
    return s;
  }
  s.paused = p.account.paused;
  if (p.session) {
    s.state = p.session->state;
    s.server = p.session->server;
    if (p.session->state == proto::kStateConnected) s.since = p.session->since;
  } else {
    s.state = proto::kStateDisconnected;
  }
  s.device = p.account.device;
  s.lastServer = p.account.lastServer;
  return s;
}

}  // namespace

StatusBoard::StatusBoard() {
  base::MutexLock l(mu_);
  current_ = std::make_shared<const proto::Status>(compose(parts_));
}

void StatusBoard::SetLastErr(std::string text) {
  Update([&](Parts& p) { p.lastErr = std::move(text); });
}

std::shared_ptr<const proto::Status> StatusBoard::Status() const {
  base::MutexLock l(mu_);
  return current_;
}

StatusBoard::Snapshot StatusBoard::Current() const {
  base::MutexLock l(mu_);
  return {current_, serial_, why_};
}

void StatusBoard::AddListener(Listener l) {
  base::MutexLock lock(mu_);
  listeners_.push_back(std::move(l));
}

bool StatusBoard::publishLocked() {
  // Built under the lock so records are published in the order of the changes.
  auto next = compose(parts_);
  if (next == *current_) return false;
  current_ = std::make_shared<const proto::Status>(std::move(next));
  why_ = parts_.session ? parts_.session->why : "";
  ++serial_;
  return true;
}

void StatusBoard::notify() {
  // The list only grows before the threads start; a copy keeps the call outside the lock.
  std::vector<Listener> ls;
  {
    base::MutexLock l(mu_);
    ls = listeners_;
  }
  for (auto& l : ls) l();
}

}  // namespace marvek::daemon
