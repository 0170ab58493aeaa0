/*
 * Remembers a running core on disk as a pid with its start time, and stops a core that an earlier
 * service left behind. Writing looks up the start time in /proc and replaces the record in one
 * piece. Cleaning up goes the other way: read the text, remove the file, parse it, then open a
 * pidfd and compare the start time before any signal is sent. That order matters, since a pid
 * alone may by then name a different process.
 */
#include "internal/daemon/core_record.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "internal/base/atomic_file.h"
#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/fs.h"
#include "internal/base/waitable.h"

namespace marvek::daemon {

namespace {

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12x" stops short of the end, a leading blank or plus sign
  // is refused, and a value too large for T sets ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

void removeQuietly(const std::string& path) {
  // The error_code overload does not throw, and the code is dropped: a file that is already
  // missing is as good as removed.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Waits, without a limit, until the process behind `pidfd` has ended.
void awaitEnd(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  // Only an interrupted wait is repeated; any other poll error ends the loop too, so it cannot
  // spin.
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string coreRecordFile(const std::string& dir) {
  return (std::filesystem::path(dir) / kCoreRecordFileName).string();
}

base::Result<uint64_t> processStartTime(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  // The name (field 2) is in parentheses and may hold blanks and parentheses itself: the
  // fields after it start at the last ')'.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return base::Error::New("malformed " + path);
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // The first word after the name is field 3, so counting starts there. Each pass skips the blanks
  // and drops one word, until the word at hand is field 22.
  for (int field = 3; field <= 22; field++) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // With no blank left, find gives npos; the minimum turns that into the rest of the text.
    const size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      if (auto v = parseNumber<uint64_t>(rest.substr(0, end))) return *v;
      break;
    }
    rest.remove_prefix(end);
  }
  return base::Error::New("malformed " + path);
}

std::string formatCoreRecord(const CoreRecord& r) {
  return std::to_string(r.pid) + " " + std::to_string(r.startTime) + "\n";
}

std::optional<CoreRecord> parseCoreRecord(std::string_view text) {
  // The line feed is written last, so its absence shows a cut-off record: "4242 987" could be the
  // front of a longer start time.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto pid = parseNumber<pid_t>(text.substr(0, blank));
  // Everything after the first blank must be one number, so a second blank or a third word fails
  // here.
  auto start = parseNumber<uint64_t>(text.substr(blank + 1));
  // Pids below 1 do not name a single process, and 1 is init; none of them may become the target
  // of a signal.
  if (!pid || !start || *pid <= 1) return std::nullopt;
  return CoreRecord{*pid, *start};
}

base::Error writeCoreRecord(const std::string& path, pid_t pid) {
  auto start = processStartTime(pid);
  // Without a start time the record could not be told from a reused pid, so nothing is written.
  if (!start.ok()) return start.error();
  return base::ReplaceFile(path, formatCoreRecord({pid, *start}), kCoreRecordTempPattern);
}

Leftover stopLeftoverCore(const std::string& path, const base::SteadyClock& clock, base::Clock::duration grace) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return {};
  // Removed as soon as its text is in memory, so each return below leaves no record for the next
  // start to act on again.
  removeQuietly(path);
  const std::optional<CoreRecord> rec = parseCoreRecord(*text);
  if (!rec) return {};
  // The pidfd names one process for good; comparing the start time after opening it makes
  // sure that process is the recorded one, not a later holder of its pid.
  base::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, rec->pid, 0)));
  if (!pidfd) return {LeftoverCore::kGone, rec->pid};
  auto start = processStartTime(rec->pid);
  if (!start.ok()) return {LeftoverCore::kGone, rec->pid};
  if (*start != rec->startTime) return {LeftoverCore::kOther, rec->pid};
  // A pidfd turns readable when its process ends, even before the parent has reaped it; /proc
  // still answers for such a zombie, so the start time alone does not show it.
  const base::Context ended = base::WhenReadable(base::Context::Background(), pidfd.get());
  if (ended.Done()) return {LeftoverCore::kGone, rec->pid};  // a zombie not yet reaped by its parent

  auto signal = [&](int sig) { return syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0; };
  // Set before SIGTERM goes out, so the grace period is counted from before the signal.
  const base::Alarm graceEnd(clock, clock.Now() + grace);
  if (!signal(SIGTERM)) return {LeftoverCore::kGone, rec->pid};
  // WaitAny gives the index of what came first: 0 is the process's end, 1 the end of the grace
  // period.
  if (base::WaitAny({&ended, &graceEnd}) == 0u) return {LeftoverCore::kStopped, rec->pid};
  // The result is not needed: if the process ended just now, the wait below returns at once.
  signal(SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait needs no limit, and the core has ended by
  // the time the caller goes on.
  awaitEnd(pidfd.get());
  return {LeftoverCore::kKilled, rec->pid};
}

}  // namespace marvek::daemon
