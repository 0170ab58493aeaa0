// One device-link sign-in attempt, as the service records it: the task polling the panel
// is cancelled through `cancel` and fires `done` when it has ended, whatever the outcome.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/event.h"

namespace marvek::daemon {

struct linkSession {
  base::CancelFunc cancel;
  base::Event done;
  std::string state;    // guarded by the Daemon's mu: proto::kLogin...
  std::string message;  // guarded by the Daemon's mu: the reason for denied, expired, failed
};

}  // namespace marvek::daemon
