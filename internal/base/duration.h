// Durations as text, the way the command line writes them: ParseDuration reads a signed sequence
// of decimal numbers, each with an optional fraction and a unit ("300ms", "1.5h", "2h45m"; units
// ns, us, µs, ms, s, m, h; a lone "0" needs none), and FormatDuration writes the canonical form
// ("1h2m3.5s", "1m30s", "1.5ms", "0s"), so a value a user gave reads back in one spelling. Pure
// functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace marvek::base {

// Fails with `time: invalid duration "<text>"` (or `time: missing unit in duration "<text>"`, or
// `time: unknown unit "<u>" in duration "<text>"`) for text that is not a duration or does not fit
// in 64-bit nanoseconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace marvek::base
