/*
 * Prepares a listening Unix socket in stages, each of which relies on the one before. Listen first
 * validates the path and probes whatever socket already sits there, and only then touches the file
 * system. It records which directories are missing before creating them, because that list later
 * drives both the cleanup on failure and the decision whether the directory's mode and group may
 * be changed. The group id comes from parsing the group file directly, and a failed lookup only
 * skips the change of group.
 */
#include "internal/proto/server.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "internal/base/fs.h"
#include "internal/base/poll.h"

namespace marvek::proto {

namespace {

using base::Clock;
using namespace std::chrono_literals;

// For calls whose failure is deliberately ignored (the group and mode of the directory).
void ignoreResult(int) {}

base::Error unixAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that at least one zero byte from the memset remains
  // as its terminator. With a 108-byte sun_path, 107 bytes is the longest path accepted.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::FromErrno(path.empty() ? EINVAL : ENAMETOOLONG, "listen unix " + path + ": bind");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return {};
}

// True when something accepts connections at `addr` within one second.
bool probeListener(const sockaddr_un& addr) {
  base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return false;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  int err = errno;
  // A listener whose accept queue is full refuses a non-blocking connect with EAGAIN: it is alive
  // all the same.
  if (err == EAGAIN) return true;
  // With these two errors the connection attempt may still complete, so its outcome is awaited
  // below. Any other error, such as ECONNREFUSED from a socket file nobody listens on, counts as
  // no listener.
  if (err != EINPROGRESS && err != EINTR) return false;
  if (base::WaitFd(base::Context::Background(), s.get(), POLLOUT, Clock::now() + 1s)) return false;
  // A socket also becomes writable when its connect has failed, so only SO_ERROR tells success
  // from refusal.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  return ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
}

bool parseGID(const std::string& text, unsigned& out) {
  // Ten digits are enough for any 32-bit id, and they keep v at or below 9999999999, so the 64-bit
  // sum cannot overflow.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // (gid_t)-1 means "leave unchanged" to chown.
  if (v >= 0xFFFFFFFFu) return false;
  out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

std::optional<unsigned> lookupGID(const std::string& name, const std::string& groupFile) {
  if (name.empty()) return std::nullopt;
  base::Result<std::string> text = base::ReadFile(groupFile);
  if (!text.ok()) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    // name:password:gid:members
    std::vector<std::string> parts;
    std::stringstream fields(line);
    for (std::string f; std::getline(fields, f, ':');) parts.push_back(f);
    // Colons are counted rather than parts because getline yields no field after a trailing colon:
    // "wheel:x:10:" has three colons but gives only three parts. Three colons guarantee that
    // parts[2] exists.
    if (std::count(line.begin(), line.end(), ':') < 3) continue;
    if (parts[0] != name) continue;
    unsigned gid;
    // An entry whose id does not parse is passed over, and a later line with the same name can
    // still match.
    if (parseGID(parts[2], gid)) return gid;
  }
  return std::nullopt;
}

namespace {

// True when `dir` holds nothing but `socketName` and entries `ownEntry` accepts.
bool onlyOwnEntries(const std::string& dir, const std::string& socketName,
                    const std::function<bool(std::string_view)>& ownEntry) {
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be read counts as shared, so its mode and group are left alone.
  if (d == nullptr) return false;
  bool own = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == socketName) continue;
    // Without an ownEntry callback, any entry besides the socket makes the directory shared.
    if (!ownEntry || !ownEntry(name)) {
      own = false;
      break;
    }
  }
  ::closedir(d);
  return own;
}

// The missing directories of `dir`, outermost first.
std::vector<std::string> missingDirs(const std::string& dir) {
  std::vector<std::string> out;
  struct stat st;
  // Walks upwards until something exists or lstat fails for a reason other than ENOENT. For
  // "/run/a/b" with only "/run" present, the result is "/run/a", "/run/a/b".
  for (std::string d = dir; !d.empty() && ::lstat(d.c_str(), &st) != 0 && errno == ENOENT; d = base::DirOf(d)) {
    out.insert(out.begin(), d);
    if (d == "/" || d == ".") break;
  }
  return out;
}

}  // namespace

base::Result<Listener> Listen(const std::string& socketPath, const std::string& group, const std::string& groupFile,
                              const std::function<bool(std::string_view)>& ownEntry) {
  const std::string dir = base::DirOf(socketPath);
  sockaddr_un addr;
  if (base::Error e = unixAddr(socketPath, addr)) return e;

  // Only a socket (a stale one of an earlier run) is replaced; links are not followed.
  struct stat st;
  const bool exists = ::lstat(socketPath.c_str(), &st) == 0;
  if (exists && !S_ISSOCK(st.st_mode)) return base::Error::New(socketPath + " exists and is not a socket");
  if (exists && probeListener(addr)) return base::Error::New("another marvekd already listens on " + socketPath);

  // Must run before MkdirAll, after which nothing would be missing any more.
  const std::vector<std::string> made = missingDirs(dir);
  // Undoes what this call made, on every failure below.
  auto undo = [&](bool bound) {
    if (bound) ::unlink(socketPath.c_str());
    // Goes deepest first, since rmdir removes only empty directories; one that has gained other
    // entries meanwhile stays.
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
  };
  if (base::Error e = base::MkdirAll(dir, 0750)) {
    undo(false);
    return e;
  }
  // For a path without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the
  // socket name.
  const bool ours = !made.empty() || onlyOwnEntries(dir, socketPath.substr(socketPath.rfind('/') + 1), ownEntry);
  // bind fails with EADDRINUSE while a file occupies the path, even if nobody listens on it.
  if (exists) ::unlink(socketPath.c_str());

  const std::string op = "listen unix " + socketPath;
  Listener out;
  out.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!out.fd) {
    // Saved first because the calls in undo can overwrite errno.
    const int err = errno;
    undo(false);
    return base::FromErrno(err, op + ": socket");
  }
  if (::bind(out.fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    undo(false);
    return base::FromErrno(err, op + ": bind");
  }
  if (::listen(out.fd.get(), SOMAXCONN) != 0) {
    const int err = errno;
    out.fd.reset();
    // From here on the socket file is this call's own, so undo removes it too, and does so before
    // the directories that must be empty.
    undo(true);
    return base::FromErrno(err, op + ": listen");
  }
  const std::optional<unsigned> gid = lookupGID(group, groupFile);
  if (gid) ignoreResult(::chown(socketPath.c_str(), static_cast<uid_t>(-1), *gid));
  // The mode bind gives the file depends on the umask, so it is set explicitly. Unlike the change
  // of group, a failure here fails Listen.
  if (::chmod(socketPath.c_str(), 0660) != 0) {
    const int err = errno;
    out.fd.reset();
    undo(true);
    return base::FromErrno(err, "chmod", socketPath);
  }
  if (ours) {
    if (gid) ignoreResult(::chown(dir.c_str(), static_cast<uid_t>(-1), *gid));
    ignoreResult(::chmod(dir.c_str(), 0750));
  } else {
    out.sharedDir = dir;
  }
  return out;
}

}  // namespace marvek::proto
