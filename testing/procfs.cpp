/*
 * Answers questions about a process by reading the text and directories under /proc. ChildrenOf
 * scans the numeric entries and lets readStat parse each one, Alive parses a single entry the same
 * way, and the two counters list a subdirectory. ChildWatch repeats ChildrenOf on its own thread
 * and publishes what it saw through atomics until its destructor stops it.
 */
#include "testing/procfs.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>

#include "testing/process.h"

namespace marvek::testing {

namespace {

// The parent pid and state from /proc/<pid>/stat: "pid (comm) S ppid ..."; the command name may
// hold blanks and parentheses, so the fields are read after its last ')'.
bool readStat(const std::string& pid, pid_t* ppid, char* state) {
  const std::string stat = ReadFile("/proc/" + pid + "/stat");
  const size_t close = stat.rfind(')');
  // In "7 (a b) S 1 ..." the state letter is two past the last ')' and the parent pid starts four
  // past it; shorter text, such as that of a process already gone, is refused.
  if (close == std::string::npos || close + 4 >= stat.size()) return false;
  *state = stat[close + 2];
  *ppid = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
  return true;
}

size_t countEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) n++;
  }
  closedir(d);
  return n;
}

}  // namespace

std::vector<ProcInfo> ChildrenOf(pid_t parent) {
  std::vector<ProcInfo> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    pid_t ppid = 0;
    char state = '?';
    if (readStat(e->d_name, &ppid, &state) && ppid == parent) {
      out.push_back(ProcInfo{static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)), state});
    }
  }
  closedir(proc);
  return out;
}

size_t ThreadCount(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/task"); }

size_t FdCount(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/fd"); }

bool Alive(pid_t pid) {
  pid_t ppid = 0;
  char state = '?';
  return readStat(std::to_string(pid), &ppid, &state) && state != 'Z' && state != 'X';
}

ChildWatch::ChildWatch(pid_t parent, std::chrono::milliseconds every) : parent_(parent), every_(every) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      const std::vector<ProcInfo> now = ChildrenOf(parent_);
      // A plain load and store suffice, since the sampling thread is the only writer.
      if (now.size() > maxAtOnce_.load()) maxAtOnce_.store(now.size());
      samples_++;
      std::this_thread::sleep_for(every_);
    }
  });
}

ChildWatch::~ChildWatch() {
  stop_.store(true);
  // The sleep is not interrupted, so this can take about one sampling interval.
  thread_.join();
}

}  // namespace marvek::testing
