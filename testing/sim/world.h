// The simulated provider behind marvek-panel-sim: a server list spread over several
// countries (with loads, and one server offline) and, for each server, a connection
// configuration whose transports the configuration builder accepts and the stand-in tunnel
// core runs on. No state; thread-safe.
#pragma once

#include <string>

#include "internal/base/json.h"

namespace marvek::testing::sim {

// The {"servers": ...} array: seven servers in five countries, with loads "low", "medium" or
// "high", and one offline without a load.
base::Json Servers();

// The /config answer for the server with this id: its "server" object and a vless-reality and
// a hysteria2 candidate. An unknown or empty id gets the one of the least loaded online server
// (the first by name among equals).
base::Json ConfigFor(const std::string& serverID);

}  // namespace marvek::testing::sim
