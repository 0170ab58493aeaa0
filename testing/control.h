// Test helper: a raw client of the control socket, for sending exactly the bytes a test
// wants (including malformed ones) and reading the one answer line.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/fd.h"

namespace marvek::testing {

struct ExchangeOptions {
  bool shutdownWrite = false;  // close the sending side after the request bytes
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
};

// Connects to the socket, sends `request` as given, and returns everything the service sent
// until it closed the connection; nullopt when the connection failed or the time ran out.
std::optional<std::string> Exchange(const std::string& socketPath, const std::string& request,
                                    const ExchangeOptions& opts = {});

// A stream connection to the socket; an empty descriptor when it cannot be made.
base::UniqueFd Dial(const std::string& socketPath);

// True when a connection to the socket succeeds.
bool CanConnect(const std::string& socketPath);

}  // namespace marvek::testing
