// The record of the running tunnel core: its pid and its start time (field 22 of
// /proc/PID/stat, in clock ticks since boot) in a small file beside the tunnel configuration,
// written when the core has started and removed once it has been reaped. A service that was
// killed leaves it behind; the next one stops the core it names, but only when that pid still
// belongs to the process that was recorded (same start time), so a reused pid is never
// signalled.
// Thread safety: no shared state; the functions may be called from any thread. Only one
// service writes a directory's record at a time (the control socket proves it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace marvek::daemon {

// The record's name in the directory of the tunnel configuration, and its temporary files'.
inline constexpr const char* kCoreRecordFileName = "sing-box.pid";
inline constexpr const char* kCoreRecordTempPattern = ".sing-box-pid-*.tmp";

struct CoreRecord {
  pid_t pid = 0;
  uint64_t startTime = 0;  // clock ticks after boot, as /proc/PID/stat says
  bool operator==(const CoreRecord&) const = default;
};

// The path of the record (kCoreRecordFileName) in `dir`.
std::string coreRecordFile(const std::string& dir);

// Field 22 of /proc/PID/stat; an error when the process is gone (a zombie still answers).
base::Result<uint64_t> processStartTime(pid_t pid);

// "PID START\n", and back; nullopt for anything else (a torn or foreign file).
std::string formatCoreRecord(const CoreRecord& r);
std::optional<CoreRecord> parseCoreRecord(std::string_view text);

// Records `pid` with its start time at `path`, replacing the file whole.
base::Error writeCoreRecord(const std::string& path, pid_t pid);

// What stopLeftoverCore found.
enum class LeftoverCore {
  kNone,     // no record, or one that could not be read
  kGone,     // the recorded process no longer runs
  kOther,    // the pid belongs to another process now: left alone
  kStopped,  // it ended after SIGTERM
  kKilled,   // it outlived the grace period and was killed
};

struct Leftover {
  LeftoverCore found = LeftoverCore::kNone;
  pid_t pid = 0;  // the recorded pid, when there was a readable record
};

// Reads the record at `path`; when it names a process that still runs with the recorded start
// time, sends it SIGTERM, waits up to `grace` on `clock` for its end, then sends SIGKILL and
// waits for that end. The signals go through a pidfd opened before the start time is compared,
// so they reach the recorded process or none. The record is removed in every case.
Leftover stopLeftoverCore(const std::string& path, const base::SteadyClock& clock, base::Clock::duration grace);

}  // namespace marvek::daemon
