#include "internal/daemon/sysinfo.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <openssl/evp.h>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/fs.h"
#include "internal/base/unicode.h"

namespace marvek::daemon {

namespace {

constexpr size_t kMaxNameBytes = 100;
constexpr std::string_view kHeadless = " (headless)";
constexpr std::string_view kFallbackName = "marvek";
constexpr std::string_view kPrettyName = "PRETTY_NAME=";
// Longest os-release line read; a longer one ends the reading.
constexpr size_t kMaxLine = 64 * 1024;
// Makes the digest differ from what other programs derive from the same machine ID.
constexpr std::string_view kMachineIDPrefix = "vorbat-unmanned:";

// A read-only descriptor, closed on every way out.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

  bool ok() const { return fd_.valid(); }
  // Bytes read into buf; 0 at the end, -1 on failure.
  ssize_t Read(char* buf, size_t n) {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0 || errno != EINTR) return got;
    }
  }

 private:
  base::UniqueFd fd_;
};

std::string osFallback() { return std::string("linux/") + kArch; }

// The answer a PRETTY_NAME line gives, or nothing for any other line or an empty value.
std::optional<std::string> prettyName(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with(kPrettyName)) return std::nullopt;
  std::string_view v = base::TrimSpace(line.substr(kPrettyName.size()));
  // Quotes are stripped, not parsed: inner quotes stay and escapes are not interpreted.
  const size_t first = v.find_first_not_of("\"'");
  if (first == std::string_view::npos) return std::nullopt;
  v = v.substr(first, v.find_last_not_of("\"'") - first + 1);
  return clip(std::string(v) + " " + kArch, kMaxNameBytes);
}

}  // namespace

base::Result<std::string> systemHostname() {
  struct utsname u {};
  if (::uname(&u) != 0) return base::FromErrno(errno, "uname");
  return std::string(u.nodename, strnlen(u.nodename, sizeof u.nodename));
}

std::string clip(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

std::string deviceName(const SysInfoSource& src) {
  std::string name;
  if (src.hostname) {
    if (auto h = src.hostname(); h.ok()) name = std::string(base::TrimSpace(*h));
  }
  if (name.empty()) name = kFallbackName;
  return clip(name, kMaxNameBytes - kHeadless.size()) + std::string(kHeadless);
}

std::string osVersion(const SysInfoSource& src) {
  File f(src.osRelease);
  if (!f.ok()) return osFallback();
  std::string buf;  // the unfinished line
  char chunk[4096];
  for (bool eof = false; !eof;) {
    ssize_t n = f.Read(chunk, sizeof chunk);
    if (n < 0) return osFallback();
    eof = n == 0;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (line.size() > kMaxLine) return osFallback();
      if (auto v = prettyName(line)) return *v;
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLine) return osFallback();
  }
  // The last line may end without a line feed.
  if (auto v = prettyName(buf)) return *v;
  return osFallback();
}

std::string hardwareID(const SysInfoSource& src) {
  for (const std::string* path : {&src.machineID, &src.dbusMachineID}) {
    auto data = base::ReadFile(*path);
    if (!data.ok()) continue;
    std::string_view id = base::TrimSpace(*data);
    if (id.empty()) continue;

    std::string input = std::string(kMachineIDPrefix) + std::string(id);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; i++) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0x0F];
    }
    return out;
  }
  return {};
}

}  // namespace marvek::daemon
