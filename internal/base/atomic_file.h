// Whole-file replacement: the data goes into a new temporary file in the same directory,
// created exclusively with mode 0600 (or the mode asked for), which is written, flushed to
// stable storage, closed and renamed over the target in one step; then the directory is
// flushed. Files that only matter while the machine runs skip both flushes. On every failure
// the temporary file is removed and the old target stays as it was.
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

// For a file that holds neither credentials nor configuration and that others read (a metrics
// file): its mode, and whether the data and the rename are flushed to stable storage. The
// replacement is atomic either way.
struct AtomicWriteOptions {
  unsigned mode = 0600;
  bool sync = true;
};
[[nodiscard]] Error WriteFileAtomicWith(const std::string& path, std::string_view data, std::string_view tempPattern,
                                        const AtomicWriteOptions& opts);

// The same replacement without the flushes, for files that only matter while the machine runs
// (the run directory's, which a reboot makes stale anyway): it survives a crash of the writer,
// not of the machine.
[[nodiscard]] Error ReplaceFile(const std::string& path, std::string_view data, std::string_view tempPattern);

// True when `name` is a temporary file name of `tempPattern`: the text around the "*" with a run
// of decimal digits in its place.
bool IsTemporaryName(std::string_view name, std::string_view tempPattern);

// Removes the temporary files of `tempPattern` that a killed writer left in `dir` (they may hold
// credentials). Only regular files are removed, links are not followed; failures are ignored.
// Call it only while no writer of those files can be running.
void RemoveTemporaries(const std::string& dir, std::string_view tempPattern);

}  // namespace marvek::base
