// The rtnetlink watcher: a NETLINK_ROUTE socket subscribed to link, address and route
// notifications (IPv4 and IPv6), and the state they change as it was when the watch began.
// Nothing polls: a waiter includes Fd() in its wait (base::WhenReadable) and calls Read when
// it is readable. Watcher is the seam the service's tests replace.
//
// Thread safety: a Watcher belongs to one task at a time; Fd() may be used by any thread.
#pragma once

#include <memory>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/netwatch/events.h"

namespace marvek::netwatch {

// Notifications were lost (the socket's buffer overflowed): the picture is no longer whole.
inline const base::Error ErrOverrun = base::Error::New("netlink notifications lost");

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Readable while notifications wait to be read; open as long as the watcher lives.
  virtual int Fd() const = 0;
  // The notifications that have arrived, without waiting (none when none has). ErrOverrun
  // when some were lost, or the socket's error.
  virtual base::Result<std::vector<Event>> Read() = 0;
  // The links, addresses and routes that existed when the watch began, as added events.
  virtual const std::vector<Event>& Initial() const = 0;
};

// Subscribes first, then lists what exists, so no change between the two is missed (one may
// be seen twice, which the uplink judge takes as no change).
base::Result<std::unique_ptr<Watcher>> Open();

}  // namespace marvek::netwatch
