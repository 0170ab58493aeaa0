// Device identity: the values this machine is registered under when it signs in, namely a
// readable device name, an operating-system version text and a stable hardware ID derived from
// the machine ID (only its digest leaves the machine). Each value is computed afresh from the
// system on every call and nothing is cached; none of them fails, each has a fallback. The system
// sources come through SysInfoSource, which tests point elsewhere. Stateless; safe to call from
// any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace marvek::daemon {

// The processor architecture name of this build.
#if defined(__x86_64__)
inline constexpr char kArch[] = "amd64";
#elif defined(__aarch64__)
inline constexpr char kArch[] = "arm64";
#elif defined(__i386__)
inline constexpr char kArch[] = "386";
#elif defined(__arm__)
inline constexpr char kArch[] = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr char kArch[] = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr char kArch[] = "ppc64le";
#elif defined(__s390x__)
inline constexpr char kArch[] = "s390x";
#else
#error "unknown processor architecture: add its name to kArch"
#endif

// The host name as the operating system reports it (uname's node name).
base::Result<std::string> systemHostname();

// Where the identity values come from; the defaults are the real system.
struct SysInfoSource {
  std::function<base::Result<std::string>()> hostname = systemHostname;
  std::string osRelease = "/etc/os-release";
  std::string machineID = "/etc/machine-id";
  std::string dbusMachineID = "/var/lib/dbus/machine-id";
};

// The first n bytes of s, or s when it is shorter. It counts bytes, so it can cut a multi-byte
// UTF-8 character; the JSON serialiser replaces such a remnant with U+FFFD.
std::string clip(std::string_view s, size_t n);

// The trimmed host name ("marvek" when it is unavailable or blank), clipped to 89 bytes, followed
// by " (headless)": at most 100 bytes.
std::string deviceName(const SysInfoSource& src = {});

// The first non-empty PRETTY_NAME of the os-release file, unquoted, a space and kArch, clipped to
// 100 bytes; "linux/" + kArch when the file has none or cannot be read.
std::string osVersion(const SysInfoSource& src = {});

// SHA-256 of "vorbat-unmanned:" and the trimmed machine ID (the first machine-id file that holds
// one) as 64 lower-case hex digits; empty when neither file holds a machine ID.
std::string hardwareID(const SysInfoSource& src = {});

}  // namespace marvek::daemon
