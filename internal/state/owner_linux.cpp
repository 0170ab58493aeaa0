/*
 * Compares the file's owner with uid 0 and the process's effective uid, not its real one.
 */
#include "internal/state/owner_linux.h"

#include <unistd.h>

#include "internal/state/state.h"

namespace marvek::state {

base::Error checkOwner(const struct stat& st) {
  if (st.st_uid == 0 || st.st_uid == ::geteuid()) return {};
  return ErrForeignOwner;
}

}  // namespace marvek::state
