// The one-line status the service gives its service manager (sd_notify "STATUS="), made from
// the published status record and the session's reason for reconnecting: "Connected to
// Frankfurt 1 (DE)", "Reconnecting: the tunnel process exited", "Connecting to ...",
// "Disconnected", "Signed out", with "; kill switch on" (or "always") while the kill switch is
// set. The panel's words in it (server names, failure texts) are made fit for one line of the
// notification protocol: control characters become blanks, invalid UTF-8 becomes U+FFFD, and
// the whole is clipped.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/proto/records.h"

namespace marvek::daemon {

// "name (city, country)" as the CLI's status shows a server: the id when it has no name,
// then whichever of city and country are set.
std::string serverText(const proto::ConnectedServer& server);

// The status line for `status`; `why` is the session's reason for reconnecting (empty: the last
// error stands for it).
std::string statusText(const proto::Status& status, std::string_view why);

// `s` as one line of the notification protocol, clipped (base::ClipText).
std::string oneLine(std::string_view s);

}  // namespace marvek::daemon
