// Test helpers for what tests look at in the file system and the environment: a folder's
// entries, a file's permission bits, and an environment variable set for a scope. For one test
// thread at a time (the environment is the process's).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace marvek::testing {

// The names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir);

// The permission bits (07777) of `path`, following links; fails the current test when it cannot
// be read.
mode_t ModeOf(const std::string& path);

// The inode of `path` (a replaced file gets a new one), or 0 after failing the current test.
ino_t InodeOf(const std::string& path);

// Sets (or, with nullopt, unsets) an environment variable for the scope; children started
// meanwhile inherit it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace marvek::testing
