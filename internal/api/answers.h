// The wrappers the panel puts around some answers (the poll answer, the registration answer,
// the server list, the activation answer), read as strictly as the records inside them. The
// endpoints decode with them; they are apart so that every answer decoder can be fuzzed.
// Value types and pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/api/types.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace marvek::api {

// The poll answer: the members of Tokens plus "status" at the top level.
struct PollAnswer {
  Tokens tokens;
  std::string status;
};
base::Error FromJson(const base::Json& v, PollAnswer& out);

// The registration answer: "id" and "name", or the same inside "data".
struct RegistrationAnswer {
  Device top;
  bool hasData = false;
  Device data;
};
base::Error FromJson(const base::Json& v, RegistrationAnswer& out);

// The server list: {"servers": [...]}.
struct ServerList {
  std::vector<Server> servers;
};
base::Error FromJson(const base::Json& v, ServerList& out);

// The activation answer: {"data": ActivateResult}.
struct ActivateAnswer {
  ActivateResult data;
};
base::Error FromJson(const base::Json& v, ActivateAnswer& out);

}  // namespace marvek::api
