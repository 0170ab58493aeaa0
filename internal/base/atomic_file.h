// Durable whole-file replacement for files that hold credentials or configuration (the state
// file, the tunnel core's configuration): the data goes into a new temporary file in the same
// directory, created exclusively with mode 0600, which is written, flushed to stable storage,
// closed and renamed over the target in one step; then the directory is flushed. On every
// failure the temporary file is removed and the old target stays as it was. A process killed in
// the middle leaves its temporary file behind; RemoveTempFiles clears such leftovers at start.
// Thread-safe: it keeps no state; concurrent writers of one path each rename a whole file
// (the last rename wins).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace marvek::base {

// Replaces the file at `path` by `data`. The temporary file is named from `tempPattern`
// (".state-*.tmp"), the "*" replaced by a random run of decimal digits; a name already taken is
// never reused. The directory must exist. Errors name the operation and file, as the system
// call's ("write /x/.state-1.tmp: file too large").
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tempPattern);

// Removes the temporary files that WriteFileAtomic(path, ..., tempPattern) may have left in the
// directory of `path` when its process was killed: regular files (symbolic links are not
// followed) named after the pattern with the "*" replaced by a run of decimal digits. Anything
// else, the target itself included, stays. Only one writer may use the pattern in that directory
// meanwhile, since a save in progress would lose its temporary file. A missing directory holds no
// leftovers; otherwise the first failure (to read the directory, to remove a file) is returned,
// after every other leftover was removed.
[[nodiscard]] Error RemoveTempFiles(const std::string& path, std::string_view tempPattern);

}  // namespace marvek::base
