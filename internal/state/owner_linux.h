// Owner test for the state file on Linux. The file holds the device's credentials, so it must
// belong to root or to the user the service runs as; a file planted by anyone else is refused.
#pragma once

#include <sys/stat.h>

#include "internal/base/error.h"

namespace marvek::state {

// Empty when the owner in `st` is root or the effective user of this process; otherwise
// ErrForeignOwner.
base::Error checkOwner(const struct stat& st);

}  // namespace marvek::state
