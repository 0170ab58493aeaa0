#include "internal/base/fs.h"

#include <sys/stat.h>

#include <cerrno>

namespace marvek::base {

std::string DirOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  p.resize(slash);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() ? "/" : p;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FromErrno(ENOTDIR, "mkdir", dir);
  }
  if (dir.empty()) return FromErrno(ENOENT, "mkdir", dir);
  std::string parent = DirOf(dir);
  if (parent != dir && parent != ".") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return FromErrno(err, "mkdir", dir);
  }
  return {};
}

}  // namespace marvek::base
