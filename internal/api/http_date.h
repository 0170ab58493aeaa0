// The panel's Date header read as a time: the service compares it with its own clock, since
// tokens and certificates go wrong on a machine whose clock is off.
// Pure function; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/time.h"

namespace marvek::api {

// The instant of an HTTP date in the form every server sends (IMF-fixdate,
// "Sun, 06 Nov 1994 08:49:37 GMT"); nullopt for any other text. The day name is not checked
// against the date.
std::optional<base::Time> ParseHTTPDate(std::string_view text);

}  // namespace marvek::api
