// The files and texts of a tunnel start: writing the core's configuration file, the text of
// the core's exit, and removing a file whose removal may fail quietly.
// Thread-safe: no shared state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace marvek::daemon {

// The grace period between SIGTERM and SIGKILL whenever the service stops the core.
inline constexpr std::chrono::seconds kStopGrace{8};
// The interval of the readiness checks.
inline constexpr std::chrono::milliseconds kReadyTick{200};

inline const base::Error ErrNotReadyInTime =
    base::Error::New("the tunnel did not come up in time (check `journalctl -u marvekd`)");

// The path of the configuration file (kConfigFileName, "sing-box.json") in `dir`.
std::string configFile(const std::string& dir);

// Writes the document as configFile(dir), creating `dir` (mode 0750) when missing, through
// an exclusive temporary file, mode 0600; returns the file's path. On failure no
// temporary file remains and an earlier file stays as it was.
base::Result<std::string> writeConfig(const std::string& dir, std::string_view document);

// "exit status 0" for a clean exit (an empty error), otherwise the error's text.
std::string exitText(const base::Error& exit);

// Removes the file when the path is not empty; errors are ignored.
void removeFile(const std::string& path);

}  // namespace marvek::daemon
