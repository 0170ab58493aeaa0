/*
 * Replaces a file by way of a temporary in the target's own directory, and later recognises and
 * deletes temporaries left behind. WriteFileAtomic and ReplaceFile only choose options;
 * WriteFileAtomicWith creates the temporary, sets its mode, writes, optionally syncs, closes and
 * renames, in that order, with one shared exit for errors after creation that unlinks it.
 * IsTemporaryName accepts the digit names that createTemp draws, and RemoveTemporaries deletes by
 * that test, so the two must keep to one name format.
 */
#include "internal/base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/fs.h"

namespace marvek::base {

namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string randomDigits() {
  // One generator per thread, so no lock is needed. It yields 0 to 4294967295, decimal digits
  // only, which is what IsTemporaryName looks for.
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::to_string(gen());
}

// `pattern` with its first "*" replaced by `fill` (appended when there is none).
std::string fillPattern(std::string_view pattern, const std::string& fill) {
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) return std::string(pattern) + fill;
  return std::string(pattern.substr(0, star)) + fill + std::string(pattern.substr(star + 1));
}

struct TempFile {
  UniqueFd fd;
  std::string name;
};

// A new file in `dir` named from `pattern`, opened exclusively with mode 0600; a name that is
// taken is never reused, another one is drawn.
Result<TempFile> createTemp(const std::string& dir, std::string_view pattern) {
  constexpr int kAttempts = 10000;
  for (int i = 0; i < kAttempts; i++) {
    std::string name = joinPath(dir, fillPattern(pattern, randomDigits()));
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(name)};
    // Only a taken name is worth another draw; a missing directory, for instance, would fail the
    // same way each time.
    if (errno != EEXIST) return FromErrno(errno, "open", name);
  }
  return FromErrno(EEXIST, "open", joinPath(dir, std::string(pattern)));
}

Error writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    // write may accept fewer bytes than asked, so the loop drops what was taken and goes on with
    // the rest. Empty data makes no call and leaves an empty file.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno, "write", name);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes a rename in `dir` durable. Best effort: the new file is already in place, and a
// failure here cannot be undone, so it is not reported.
void syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tempPattern) {
  return WriteFileAtomicWith(path, data, tempPattern, AtomicWriteOptions{});
}

Error ReplaceFile(const std::string& path, std::string_view data, std::string_view tempPattern) {
  return WriteFileAtomicWith(path, data, tempPattern, AtomicWriteOptions{.mode = 0600, .sync = false});
}

Error WriteFileAtomicWith(const std::string& path, std::string_view data, std::string_view tempPattern,
                          const AtomicWriteOptions& opts) {
  const std::string dir = DirOf(path);
  auto tmp = createTemp(dir, tempPattern);
  if (!tmp.ok()) return tmp.error();
  UniqueFd fd = std::move(tmp->fd);
  const std::string& name = tmp->name;

  Error err;
  // The mode given to open is cut by the umask, while fchmod sets it exactly.
  if (::fchmod(fd.get(), static_cast<mode_t>(opts.mode)) != 0) {
    err = FromErrno(errno, "chmod", name);
  } else if (Error werr = writeAll(fd.get(), data, name)) {
    err = werr;
  } else if (opts.sync && ::fsync(fd.get()) != 0) {
    // The data must reach the disk before the rename; otherwise a machine crash could leave the
    // new name on incomplete content.
    err = FromErrno(errno, "sync", name);
  } else {
    // The descriptor is released even when close reports an error; never close it twice.
    if (::close(fd.release()) != 0) {
      err = FromErrno(errno, "close", name);
    } else if (::rename(name.c_str(), path.c_str()) != 0) {
      err = FromErrno(errno, "rename", name + " " + path);
    }
  }
  if (err) {
    // The descriptor is still held after a failed chmod, write or sync, but already released after
    // a failed close or rename.
    fd.reset();
    ::unlink(name.c_str());
    return err;
  }
  if (opts.sync) syncDir(dir);
  return {};
}

bool IsTemporaryName(std::string_view name, std::string_view tempPattern) {
  const size_t star = tempPattern.find('*');
  if (star == std::string_view::npos) return false;
  const std::string_view head = tempPattern.substr(0, star), tail = tempPattern.substr(star + 1);
  // At least one digit is required: for ".state-*.tmp" the head has 7 characters and the tail 4,
  // so the 11 of ".state-.tmp" are too few. The length test also keeps head and tail from
  // overlapping.
  if (name.size() <= head.size() + tail.size() || name.substr(0, head.size()) != head ||
      name.substr(name.size() - tail.size()) != tail) {
    return false;
  }
  for (char c : name.substr(head.size(), name.size() - head.size() - tail.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void RemoveTemporaries(const std::string& dir, std::string_view tempPattern) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are gathered first and unlinked after the scan, so the directory does not change while
  // it is being read.
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(d)) {
    if (IsTemporaryName(e->d_name, tempPattern)) found.push_back(joinPath(dir, e->d_name));
  }
  ::closedir(d);
  for (const std::string& path : found) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a matching name is not a regular
    // file and stays.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

}  // namespace marvek::base
