// The tunnel core's version, for "doctor": running `sing-box version` (no shell, bounded in
// time and output) and judging the version it names against the versions the tunnel
// configuration document is written for: 1.12 to 1.14 take it unchanged; 1.11 and older refuse
// it; 1.15 and 1.16 deprecate the TUN "stack" key it writes; 1.17 and later removed that key.
// Thread-safe: RunCoreVersion may run on any thread; the rest is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/proto/doctor_report.h"

namespace marvek::daemon {

// The most RunCoreVersion reads of the core's output; the rest is not waited for.
inline constexpr size_t kCoreVersionOutput = 4096;

// Runs `exe version` with the service's environment, standard input from /dev/null and both
// output streams into one pipe, and returns the first line of what it printed (without the
// line feed, as the bytes came). The run ends with ctx: the core is then killed, as it is when
// it prints more than kCoreVersionOutput bytes. Fails with the start's error, the exit status
// ("exit status 1", "signal: killed") when it was not 0, or "no answer within the time" when
// ctx ended first.
base::Result<std::string> RunCoreVersion(const base::Context& ctx, const std::string& exe);

struct CoreVersion {
  int major = 0, minor = 0, patch = 0;
  bool operator==(const CoreVersion&) const = default;
};

// The version of a first line "sing-box version 1.13.0" (a pre-release or build suffix such
// as "-beta.2" after the numbers, and more words after it, are allowed); nullopt for any other
// line.
std::optional<CoreVersion> ParseCoreVersion(std::string_view firstLine);

// The "core" check's verdict for the core at `exe` that answered `firstLine`.
proto::DoctorCheck JudgeCoreVersion(const std::string& exe, std::string_view firstLine);

}  // namespace marvek::daemon
