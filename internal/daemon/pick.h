// The service's two views of the account's server list: the choice of the one server a
// connect request uses (PickServer, by id or name, by country, or by load), and the list the
// "servers" command answers (serverList: control records, sorted). Both work on the panel's
// records as received and keep no state.
// Pure functions; thread-safe, callable without any lock.
#pragma once

#include <string_view>
#include <vector>

#include "internal/api/types.h"
#include "internal/base/result.h"
#include "internal/proto/records.h"

namespace marvek::daemon {

// The rank of a load text, lower is better: after Unicode lower-casing (no trimming) "low"
// is 0, "medium" 1, "high" 2, any other text (the empty one included) 3.
int loadRank(std::string_view load);

// Chooses a server from `servers` (the panel's list, in the panel's order). `server` is a
// requested id or name, `country` a requested country; either may be empty, and both are
// trimmed of white space first.
//   - Both given: fails with "choose either a server or a country, not both".
//   - A server: the first record whose id, else whose name, equals it case-insensitively;
//     that record must be online ("no matching server: <name> is offline"; a later online
//     record of the same name is not considered), and one must exist ("no matching server:
//     no server with id or name <%q of the request>").
//   - Otherwise: among the online records (of the country, compared case-insensitively,
//     when one is given) the one with the best load rank, then the smallest name, then the
//     smallest id (byte-wise); on a full tie the earlier in the panel's order. None: "no
//     matching server: no online server in <%q of the country upper-cased>", or "no
//     matching server: no server is online".
// Every error but the first wraps ErrNoMatchingServer. Texts from the request or the panel
// that are longer than a few hundred bytes are shortened in the error texts, marked "...".
base::Result<api::Server> PickServer(const std::vector<api::Server>& servers, std::string_view server,
                                     std::string_view country);

// The answer of the "servers" command: every panel record copied field by field into a
// control record, stably sorted by country, then by name (byte-wise, as received; records
// equal in both keep the panel's order). Offline servers are listed like the others. An
// empty panel list gives an empty list.
std::vector<proto::Server> serverList(const std::vector<api::Server>& servers);

}  // namespace marvek::daemon
