/*
 * Path helpers, recursive directory creation and whole-file reading on plain system calls.
 * Failures come back as errors carrying the errno, the operation and, where there is one, the
 * path.
 */
#include "internal/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd.h"

namespace marvek::base {

// Works on the text alone: "/a/b//" gives "/a", "/a" gives "/", and "a" or an empty path gives
// ".".
std::string DirOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  p.resize(slash);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() ? "/" : p;
}

Result<std::string> Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return FromErrno(errno, "getcwd");
  std::string cwd = buf;
  if (path.empty()) return cwd;
  // The root already ends in a slash; adding another would give "//x".
  return cwd == "/" ? "/" + path : cwd + "/" + path;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FromErrno(ENOTDIR, "mkdir", dir);
  }
  if (dir.empty()) return FromErrno(ENOENT, "mkdir", dir);
  std::string parent = DirOf(dir);
  // The recursion ends at an existing directory, at "." or at a path that is its own parent, such
  // as "/".
  if (parent != dir && parent != ".") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return FromErrno(err, "mkdir", dir);
  }
  return {};
}

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Interrupted by a signal before any data arrived: nothing is lost by reading again.
      if (errno == EINTR) continue;
      return FromErrno(errno, "read", path);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return FromErrno(errno, "open", path);
  return ReadAll(f.get(), path);
}

}  // namespace marvek::base
