// Small file-system helpers shared by the state file, the control socket and the tunnel
// core's work directory. Errors read as the system call's ("mkdir /x: permission denied").
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace marvek::base {

// The parent of a path's last element: "a/b" -> "a", "b" -> ".", "/b" -> "/"; trailing
// slashes are ignored.
std::string DirOf(const std::string& path);

// `path` made absolute against the current directory (an absolute path unchanged); fails when
// the current directory cannot be read.
Result<std::string> Absolute(const std::string& path);

// Creates `dir` and any missing parents with `mode` (less the umask). Existing directories
// keep their mode; an existing non-directory fails with ENOTDIR.
Error MkdirAll(const std::string& dir, mode_t mode);

// Everything `fd` holds from its position to the end; errors name `path` ("read /x: ...").
Result<std::string> ReadAll(int fd, const std::string& path);
// The whole file at `path`, opened read-only and close-on-exec.
Result<std::string> ReadFile(const std::string& path);

}  // namespace marvek::base
